#!/bin/sh
# The man pages given as arguments, rendered for a terminal as man(1) shows
# them, with every groff warning on: the test passes when no page draws a
# warning and each has the sections a reader looks for in its section of the
# manual (a program's page: options, exit status; a library page: its return
# values). Without groff the
# test is skipped (status 77), except on CI, which must render the pages.
set -u
if ! command -v groff >/dev/null 2>&1; then
  if [ -n "${CI:-}" ]; then
    echo "groff not found: CI must render the man pages (apt-get install groff-base)"
    exit 1
  fi
  echo "groff not found: man pages not rendered (apt-get install groff-base to check them)"
  exit 77
fi
status=0
for page in "$@"; do
  if ! warnings=$(groff -ww -man -Tutf8 "$page" 2>&1 >/dev/null); then
    echo "$page: groff failed"
    status=1
  fi
  if [ -n "$warnings" ]; then
    printf '%s:\n%s\n' "$page" "$warnings"
    status=1
  fi
  case "$page" in
    *.3) sections='NAME|LIBRARY|SYNOPSIS|DESCRIPTION|RETURN VALUE|FILES|EXAMPLES|SEE ALSO' ;;
    *) sections='NAME|SYNOPSIS|DESCRIPTION|OPTIONS|EXIT STATUS|FILES|EXAMPLES|SEE ALSO' ;;
  esac
  old_ifs=$IFS
  IFS='|'
  for section in $sections; do
    if ! grep -qxF ".SH $section" "$page"; then
      echo "$page: no $section section"
      status=1
    fi
  done
  IFS=$old_ifs
done
exit $status
