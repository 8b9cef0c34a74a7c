#include "memory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace lum {

namespace {

bool ReadText(const std::string& path, std::string* text) {
  FILE* file = fopen(path.c_str(), "re");
  if (file == nullptr) return false;
  text->clear();
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) text->append(chunk, n);
  fclose(file);
  return true;
}

// The number a control file holds; -1 for "max", a value of 2^62 or more
// (what v1 shows for no limit) or anything unreadable.
int64_t ReadNumber(const std::string& path) {
  std::string text;
  if (!ReadText(path, &text) || text.empty() || text[0] < '0' || text[0] > '9') return -1;
  const unsigned long long value = strtoull(text.c_str(), nullptr, 10);
  return value >= (1ull << 62) ? -1 : int64_t(value);
}

// The value of `key` in a file of "key value" lines (memory.stat), or 0.
int64_t StatValue(const std::string& path, const char* key) {
  std::string text;
  if (!ReadText(path, &text)) return 0;
  const size_t keylength = strlen(key);
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    if (end - at > keylength && text.compare(at, keylength, key) == 0 && text[at + keylength] == ' ')
      return int64_t(strtoull(text.c_str() + at + keylength + 1, nullptr, 10));
    at = end + 1;
  }
  return 0;
}

// Splits a line at `separator`.
std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  size_t at = 0;
  while (true) {
    const size_t next = line.find(separator, at);
    fields.push_back(line.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) return fields;
    at = next + 1;
  }
}

struct Hierarchy {
  std::string directory;  // the group of this process in the mounted hierarchy; empty when not found
  std::string top;        // where the mounted hierarchy begins: the walk up ends there
  bool version2 = false;
};

// The memory hierarchy this process is in: cgroup v2, else v1's memory
// controller, found through /proc/self/cgroup and /proc/self/mountinfo.
Hierarchy FindHierarchy() {
  Hierarchy found;
  std::string groups, mounts;
  if (!ReadText("/proc/self/cgroup", &groups) || !ReadText("/proc/self/mountinfo", &mounts)) return found;
  std::string v1path, v2path;
  bool v1 = false, v2 = false;
  for (const std::string& line : Split(groups, '\n')) {
    const std::vector<std::string> f = Split(line, ':');
    if (f.size() < 3) continue;
    const std::string path = line.substr(f[0].size() + f[1].size() + 2);
    if (f[0] == "0" && f[1].empty()) {
      v2 = true;
      v2path = path;
    }
    for (const std::string& controller : Split(f[1], ','))
      if (controller == "memory") {
        v1 = true;
        v1path = path;
      }
  }
  for (const std::string& line : Split(mounts, '\n')) {
    // id parent device root mountpoint options ... - type source superoptions
    const std::vector<std::string> f = Split(line, ' ');
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || dash + 1 == f.end()) continue;
    const std::string& root = f[3];
    const std::string& point = f[4];
    const std::string& type = *(dash + 1);
    const std::string options = dash + 3 < f.end() ? *(dash + 3) : std::string();
    bool memory = false;
    for (const std::string& option : Split(options, ','))
      if (option == "memory") memory = true;
    const bool usev1 = v1 && type == "cgroup" && memory;
    const bool usev2 = !usev1 && v2 && type == "cgroup2" && found.directory.empty();
    if (!usev1 && !usev2) continue;
    const std::string& path = usev1 ? v1path : v2path;
    // The group's path is given from the hierarchy's root; the mount may show
    // a part of it only.
    if (path.compare(0, root.size(), root) != 0) continue;
    const std::string below = root == "/" ? path : path.substr(root.size());
    found.top = point;
    found.directory = point + (below == "/" ? "" : below);
    found.version2 = usev2;
    if (usev1) break;  // v1's memory controller holds the limits where both are mounted
  }
  return found;
}

}  // namespace

int64_t AvailableMemory() {
  int64_t available = -1;
  const auto least = [&](int64_t value) {
    if (value >= 0 && (available < 0 || value < available)) available = value;
  };
  std::string meminfo;
  if (ReadText("/proc/meminfo", &meminfo)) {
    const size_t at = meminfo.find("MemAvailable:");
    if (at != std::string::npos) least(int64_t(strtoull(meminfo.c_str() + at + 13, nullptr, 10)) * 1024);
  }
  const Hierarchy h = FindHierarchy();
  if (h.directory.empty()) return available;
  const char* limitfile = h.version2 ? "/memory.max" : "/memory.limit_in_bytes";
  const char* usagefile = h.version2 ? "/memory.current" : "/memory.usage_in_bytes";
  const char* inactive = h.version2 ? "inactive_file" : "total_inactive_file";
  for (std::string dir = h.directory;;) {
    const int64_t limit = ReadNumber(dir + limitfile);
    if (limit >= 0) {
      const int64_t usage = std::max<int64_t>(ReadNumber(dir + usagefile), 0);
      const int64_t droppable = StatValue(dir + "/memory.stat", inactive);
      least(std::max<int64_t>(limit - std::max<int64_t>(usage - droppable, 0), 0));
    }
    if (dir.size() <= h.top.size()) break;
    dir = dir.substr(0, dir.rfind('/'));
  }
  return available;
}

}  // namespace lum
