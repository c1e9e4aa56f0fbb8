# Sourced by the include checks (host_rooms.sh, core_includes.sh), which
# run in the source's root.

# The file an include names, as the compiler finds it: a quoted name beside
# the including file first, else from the source's root (its -I).
resolved() {  # resolved FILE TEXT
  local written path
  written=$(sed -E 's/.*#[[:space:]]*include[[:space:]]*["<]([^">]+)[">].*/\1/' <<<"$2")
  if [[ $2 =~ include[[:space:]]*\" ]] && [ -e "$(dirname "$1")/$written" ]; then
    path=$(realpath -m --relative-to=. "$(dirname "$1")/$written")
  else
    path=$written
  fi
  echo "$written" "$path"
}
