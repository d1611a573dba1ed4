#!/bin/sh
# Fetches the bench's file pairs (the same file in two Debian package versions)
# into a cache and prints one line per pair: LABEL<TAB>OLD<TAB>NEW.
# Usage: bench/pairs.sh CACHE_DIR [quick]
# Only Debian's registry is used (apt-get download); what is cached is kept:
# the .deb files and the pair's two files, not the unpacked trees.
set -eu
cache=$1
set_name=${2:-full}
mkdir -p "$cache/debs"

log() { printf 'bench: %s\n' "$*" >&2; }

# deb PKG VERSION: the path of the cached .deb, downloaded when missing.
deb() {
  # apt-get names the file PKG_VERSION_ARCH.deb with ':' as %3a.
  f=$(ls "$cache/debs/$1_$(printf %s "$2" | sed 's/:/%3a/g')_"*.deb 2>/dev/null | head -n 1 || true)
  if [ -z "$f" ]; then
    log "downloading $1=$2"
    (cd "$cache/debs" && apt-get download -q "$1=$2" >/dev/null 2>&1) ||
      { log "cannot download $1=$2 from Debian's registry"; return 1; }
    f=$(ls "$cache/debs/$1_$(printf %s "$2" | sed 's/:/%3a/g')_"*.deb | head -n 1)
  fi
  printf '%s\n' "$f"
}

# member PKG VERSION PATH_IN_DEB OUT: one file of the package.
member() {
  [ -s "$4" ] && return 0
  d=$(deb "$1" "$2") || return 1
  t=$(mktemp -d "$cache/unpack.XXXXXX")
  dpkg-deb --fsys-tarfile "$d" | tar -x -C "$t" "./$3" 2>/dev/null ||
    { rm -rf "$t"; log "$3 is not in $1=$2"; return 1; }
  mv "$t/$3" "$4.part" && mv "$4.part" "$4"
  rm -rf "$t"
}

# tree_tar PKG VERSION SUBDIR OUT: a reproducible tar of SUBDIR of the package
# (names relative to SUBDIR, so both versions' entries have the same names).
tree_tar() {
  [ -s "$4" ] && return 0
  d=$(deb "$1" "$2") || return 1
  t=$(mktemp -d "$cache/unpack.XXXXXX")
  dpkg-deb -x "$d" "$t"
  [ -d "$t/$3" ] || { rm -rf "$t"; log "$3 is not in $1=$2"; return 1; }
  tar -C "$t/$3" --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf "$4.part" . &&
    mv "$4.part" "$4"
  rm -rf "$t"
}

# pair NAME LABEL KIND PKG_OLD VER_OLD PKG_NEW VER_NEW PATH_OLD PATH_NEW
pair() {
  dir="$cache/pairs/$1"
  mkdir -p "$dir"
  ok=1
  "$3" "$4" "$5" "$8" "$dir/old" || ok=0
  [ $ok = 1 ] && { "$3" "$6" "$7" "$9" "$dir/new" || ok=0; }
  if [ $ok = 1 ]; then
    printf '%s\t%s\t%s\n' "$2" "$dir/old" "$dir/new"
  else
    log "pair $2 left out"
    failed=1
  fi
}

failed=0
lib=usr/lib/x86_64-linux-gnu
pair libc "libc.so.6 2.36-9+deb12u14 -> u15" member \
  libc6 2.36-9+deb12u14 libc6 2.36-9+deb12u15 lib/x86_64-linux-gnu/libc.so.6 lib/x86_64-linux-gnu/libc.so.6
pair libcrypto "libcrypto.so.3 3.0.20 -> 3.0.22" member \
  libssl3 3.0.20-1~deb12u2 libssl3 3.0.22-1~deb12u2 $lib/libcrypto.so.3 $lib/libcrypto.so.3
pair postgres "postgres 15.18 -> 15.20" member \
  postgresql-15 15.18-0+deb12u1 postgresql-15 15.20-0+deb12u1 \
  usr/lib/postgresql/15/bin/postgres usr/lib/postgresql/15/bin/postgres
if [ "$set_name" != quick ]; then
  pair libnode "libnode.so.108 18.20.4 deb12u2 -> u3" member \
    libnode108 18.20.4+dfsg-1~deb12u2 libnode108 18.20.4+dfsg-1~deb12u3 $lib/libnode.so.108 $lib/libnode.so.108
  pair postgresql-tree "tar of the postgresql-15 tree 15.18 -> 15.20" tree_tar \
    postgresql-15 15.18-0+deb12u1 postgresql-15 15.20-0+deb12u1 . .
  pair kernel-modules "tar of the cloud kernel's module tree 6.1.170 -> 6.1.176" tree_tar \
    linux-image-6.1.0-47-cloud-amd64 6.1.170-3 linux-image-6.1.0-50-cloud-amd64 6.1.176-1 \
    lib/modules/6.1.0-47-cloud-amd64 lib/modules/6.1.0-50-cloud-amd64
fi
exit $failed
