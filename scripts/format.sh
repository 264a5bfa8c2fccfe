#!/usr/bin/env bash
# Formats the C and C++ sources by the root .clang-format.
#   scripts/format.sh            rewrite the files in place
#   scripts/format.sh --check    list the files that differ, exit 1 if any (CI)
set -euo pipefail
cd "$(dirname "$0")/.."
format=$(command -v clang-format-14 || command -v clang-format) || {
  echo "format.sh: clang-format not found (apt-get install clang-format)" >&2
  exit 1
}
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c')
if [[ ${1:-} == --check ]]; then
  differ=()
  for f in "${files[@]}"; do
    if ! "$format" --style=file "$f" | cmp -s - "$f"; then differ+=("$f"); fi
  done
  if ((${#differ[@]})); then
    printf 'format.sh: not formatted by .clang-format (run scripts/format.sh):\n' >&2
    printf '  %s\n' "${differ[@]}" >&2
    exit 1
  fi
  echo "format.sh: ${#files[@]} files formatted"
else
  "$format" --style=file -i "${files[@]}"
fi
