# shellcheck shell=sh
# Sourced by run-fuzz.sh and coverage.sh from the top of the source tree.
#
# The committed corpus of a target is one archive, fuzz/corpus/<target>.tar.gz,
# unpacked into a build tree for a run. The inputs that once found a fault
# are plain files under fuzz/regressions/<target>/, kept apart so that no
# merge can drop them, and join every run's corpus.

# unpack_archive TARGET DIR: the inputs of TARGET's archive into DIR.
unpack_archive() {
  mkdir -p "$2"
  if [ -f "fuzz/corpus/$1.tar.gz" ]; then
    tar -xzf "fuzz/corpus/$1.tar.gz" -C "$2"
  fi
}

# unpack_corpus TARGET DIR: the archive's inputs and the regressions into DIR.
unpack_corpus() {
  unpack_archive "$1" "$2"
  if [ -d "fuzz/regressions/$1" ]; then
    find "fuzz/regressions/$1" -type f -exec cp {} "$2/" \;
  fi
}

# pack_corpus TARGET DIR: the files of DIR become TARGET's committed archive.
# The archive depends on the inputs alone (sorted names, no owners, times
# or gzip stamp), so that the same corpus is the same file.
pack_corpus() {
  tmp="fuzz/corpus/.$1.tar.gz.new"
  (cd "$2" && find . -type f -print | LC_ALL=C sort |
    tar --owner=0 --group=0 --numeric-owner --mtime=@0 --mode=a+r,u+w,go-w \
      --no-recursion -T - -cf -) | gzip -n -9 >"$tmp"
  mv "$tmp" "fuzz/corpus/$1.tar.gz"
}
