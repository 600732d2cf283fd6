#!/usr/bin/env bash
# Fails, listing the files, when Debian's clang-format would change any tracked .h or .cpp file
# under the rules of .clang-format (fix with: clang-format -i FILE...),
# and when a merge left conflict markers in a tracked text file.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
if ! command -v clang-format >/dev/null 2>&1; then
  echo "check-format: clang-format is not installed (scripts/install-deps.sh test installs it)" >&2
  exit 1
fi
changed=()
while IFS= read -r -d '' file; do
  if ! clang-format --style=file "$file" | cmp -s - "$file"; then changed+=("$file"); fi
done < <(git ls-files -z -- '*.h' '*.cpp')
if [ "${#changed[@]}" -gt 0 ]; then
  echo "check-format: clang-format would change ${#changed[@]} file(s):" >&2
  printf '  %s\n' "${changed[@]}" >&2
  echo "run: clang-format -i ${changed[*]}" >&2
  exit 1
fi
echo "check-format: every tracked .h and .cpp file is formatted"
# A merge that left conflict markers in any tracked text file fails here too.
if git grep -n -I -E '^(<<<<<<<|>>>>>>>) ' -- . ':!*.png' ':!*.jpg' >&2; then
  echo "check-format: the lines above are merge conflict markers" >&2
  exit 1
fi
echo "check-format: no merge conflict markers"
