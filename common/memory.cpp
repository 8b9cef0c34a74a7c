#include "memory.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lum {

// Nothing here takes memory from the heap beyond what stdio takes for a
// stream: it is asked when memory may be short.
namespace {

// The first line of a control file as a number; -1 for "max", a value of
// 2^62 or more (what v1 shows for no limit) or anything unreadable.
int64_t ReadNumber(const char* path) {
  FILE* file = fopen(path, "re");
  if (file == nullptr) return -1;
  char line[64];
  const bool read = fgets(line, sizeof line, file) != nullptr;
  fclose(file);
  if (!read || line[0] < '0' || line[0] > '9') return -1;
  const unsigned long long value = strtoull(line, nullptr, 10);
  return value >= (1ull << 62) ? -1 : int64_t(value);
}

// The number behind `key` (a line "key value", or "key: value kB" in
// /proc/meminfo), or -1.
int64_t KeyedNumber(const char* path, const char* key) {
  FILE* file = fopen(path, "re");
  if (file == nullptr) return -1;
  const size_t keylength = strlen(key);
  char line[256];
  int64_t value = -1;
  while (fgets(line, sizeof line, file) != nullptr) {
    if (strncmp(line, key, keylength) != 0 || (line[keylength] != ' ' && line[keylength] != ':')) continue;
    value = int64_t(strtoull(line + keylength + 1, nullptr, 10));
    break;
  }
  fclose(file);
  return value;
}

// The memory hierarchy this process is in: where it is mounted (`top`) and
// the process's group in it (`directory`, empty when not found).
struct Hierarchy {
  char top[PATH_MAX] = {};
  char directory[PATH_MAX] = {};
  bool version2 = false;
};

// The group's path in hierarchy v1 (the one with the memory controller) or
// v2, from /proc/self/cgroup ("id:controllers:path" lines).
bool GroupPath(bool version2, char* path, size_t size) {
  FILE* file = fopen("/proc/self/cgroup", "re");
  if (file == nullptr) return false;
  char line[PATH_MAX + 64];
  bool found = false;
  while (!found && fgets(line, sizeof line, file) != nullptr) {
    line[strcspn(line, "\n")] = 0;
    char* controllers = strchr(line, ':');
    char* group = controllers != nullptr ? strchr(controllers + 1, ':') : nullptr;
    if (group == nullptr) continue;
    *group++ = 0;
    controllers++;
    if (version2) {
      found = strcmp(line, "0") == 0 && *controllers == 0;
    } else {
      char* rest = nullptr;
      for (char* c = strtok_r(controllers, ",", &rest); c != nullptr && !found; c = strtok_r(nullptr, ",", &rest))
        found = strcmp(c, "memory") == 0;
    }
    if (found) snprintf(path, size, "%s", group);
  }
  fclose(file);
  return found;
}

// Finds the mount of hierarchy v1's memory controller (or of v2) in
// /proc/self/mountinfo, and the process's group below it.
bool FindMount(bool version2, Hierarchy* h) {
  char group[PATH_MAX];
  if (!GroupPath(version2, group, sizeof group)) return false;
  FILE* file = fopen("/proc/self/mountinfo", "re");
  if (file == nullptr) return false;
  // id parent device root mountpoint options [optional...] - type source superoptions
  char line[3 * PATH_MAX];
  bool found = false;
  while (!found && fgets(line, sizeof line, file) != nullptr) {
    line[strcspn(line, "\n")] = 0;
    char* fields[16];
    int count = 0;
    char* rest = nullptr;
    for (char* f = strtok_r(line, " ", &rest); f != nullptr && count < 16; f = strtok_r(nullptr, " ", &rest))
      fields[count++] = f;
    int dash = 0;
    while (dash < count && strcmp(fields[dash], "-") != 0) dash++;
    if (count < 5 || dash + 1 >= count) continue;
    const char* root = fields[3];
    const char* point = fields[4];
    const char* type = fields[dash + 1];
    const char* options = dash + 3 < count ? fields[dash + 3] : "";
    if (version2 ? strcmp(type, "cgroup2") != 0
                 : strcmp(type, "cgroup") != 0 || strstr(options, "memory") == nullptr)
      continue;
    // The group's path is given from the hierarchy's root; the mount may show
    // a part of it only.
    const size_t rootlength = strcmp(root, "/") == 0 ? 0 : strlen(root);
    if (strncmp(group, root, rootlength) != 0) continue;
    const char* below = group + rootlength;
    snprintf(h->top, sizeof h->top, "%s", point);
    snprintf(h->directory, sizeof h->directory, "%s%s", point, strcmp(below, "/") == 0 ? "" : below);
    h->version2 = version2;
    found = true;
  }
  fclose(file);
  return found;
}

}  // namespace

int64_t AvailableMemory() {
  int64_t available = -1;
  const auto least = [&](int64_t value) {
    if (value >= 0 && (available < 0 || value < available)) available = value;
  };
  const int64_t kilobytes = KeyedNumber("/proc/meminfo", "MemAvailable");
  if (kilobytes >= 0) least(kilobytes * 1024);
  // v1's memory controller holds the limits where both hierarchies are mounted.
  Hierarchy h;
  if (!FindMount(false, &h) && !FindMount(true, &h)) return available;
  const char* limitfile = h.version2 ? "memory.max" : "memory.limit_in_bytes";
  const char* usagefile = h.version2 ? "memory.current" : "memory.usage_in_bytes";
  const char* inactive = h.version2 ? "inactive_file" : "total_inactive_file";
  // Every group from the process's up to the mount: each limit holds.
  char dir[PATH_MAX];
  snprintf(dir, sizeof dir, "%s", h.directory);
  const size_t toplength = strlen(h.top);
  while (true) {
    char path[PATH_MAX + 32];
    snprintf(path, sizeof path, "%s/%s", dir, limitfile);
    const int64_t limit = ReadNumber(path);
    if (limit >= 0) {
      snprintf(path, sizeof path, "%s/%s", dir, usagefile);
      const int64_t usage = ReadNumber(path);
      snprintf(path, sizeof path, "%s/memory.stat", dir);
      const int64_t droppable = KeyedNumber(path, inactive);
      const int64_t held = (usage > 0 ? usage : 0) - (droppable > 0 ? droppable : 0);
      least(limit > held ? limit - (held > 0 ? held : 0) : 0);
    }
    char* slash = strrchr(dir, '/');
    if (strlen(dir) <= toplength || slash == nullptr) break;
    *slash = 0;
  }
  return available;
}

}  // namespace lum
