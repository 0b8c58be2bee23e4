#!/usr/bin/env bash
# Builds the third-party C libraries of the Windows build with the MinGW-w64 cross compiler into
# <build>/deps/prefix: SQLite, and libarchive with the compression libraries 7z and ZIP need (liblzma for
# LZMA/LZMA2/BCJ, bzip2; zlib comes from Debian's MinGW package; PPMd and ZIP encryption are libarchive's
# own, AES through Windows' CNG). Sources are Debian's source packages, fetched with apt through an apt
# configuration of our own under the build tree (the system's sources stay as they are). Header-only
# libraries (nlohmann-json, CLI11) are copied in, so the cross build never sees /usr/include.
# A re-run with an unchanged script is a no-op; the sources and build folders are kept for the next change.
#   scripts/windows-deps.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-windows}")
deps=$build/deps
prefix=$deps/prefix
triple=x86_64-w64-mingw32
jobs=${JOBS:-$(nproc)}
packages=(sqlite3 libarchive xz-utils bzip2)

stamp=$( (cat "$0"; $triple-gcc-posix --version 2>/dev/null) | sha256sum | cut -c1-16)
if [ -f "$prefix/.stamp" ] && [ "$(cat "$prefix/.stamp")" = "$stamp" ]; then
    exit 0
fi

for tool in $triple-gcc-posix $triple-g++-posix dpkg-source tclsh cmake ninja; do
    command -v "$tool" >/dev/null || { echo "windows-deps: $tool is missing (scripts/setup-deps.sh installs it)" >&2; exit 1; }
done
[ -f /usr/$triple/include/zlib.h ] || { echo "windows-deps: libz-mingw-w64-dev is missing" >&2; exit 1; }

# Our own apt configuration: only the source lists, state and cache move under the build tree.
apt_dir=$deps/apt
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$deps/src"
cat >"$apt_dir/sources.list.d/debian-src.sources" <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
cat >"$apt_dir/apt.conf" <<CONF
Dir::Etc::sourcelist "/dev/null";
Dir::Etc::sourceparts "$apt_dir/sources.list.d";
Dir::State::lists "$apt_dir/lists";
Dir::Cache "$apt_dir/cache";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
APT::Sandbox::User "root";
CONF
export APT_CONFIG=$apt_dir/apt.conf

cd "$deps/src"
need_fetch=0
for p in "${packages[@]}"; do
    ls -d "$p"-*/ >/dev/null 2>&1 || need_fetch=1
done
if [ $need_fetch = 1 ]; then
    apt-get -qq update
    for p in "${packages[@]}"; do
        ls -d "$p"-*/ >/dev/null 2>&1 || apt-get -qq source --only-source "$p" >/dev/null
    done
fi
srcdir() { ls -d "$deps/src/$1"-*/ | head -1; }

# The work folders stay: a changed script reconfigures and rebuilds only what changed.
rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/lib" "$deps/work"
cc=$triple-gcc-posix
ar=$triple-ar
cflags="-O2 -g0"

# bzip2: the library's seven C files.
(
    cd "$(srcdir bzip2)"
    objs=()
    for f in blocksort huffman crctable randtable compress decompress bzlib; do
        $cc $cflags -D_FILE_OFFSET_BITS=64 -c $f.c -o "$deps/work/bz2-$f.o"
        objs+=("$deps/work/bz2-$f.o")
    done
    $ar rcs "$prefix/lib/libbz2.a" "${objs[@]}"
    cp bzlib.h "$prefix/include/"
)

# liblzma, static.
cmake -S "$(srcdir xz-utils)" -B "$deps/work/xz" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$deps/work/xz" -j "$jobs" --target liblzma >/dev/null
cp "$deps/work/xz/liblzma.a" "$prefix/lib/"
cp -r "$(srcdir xz-utils)/src/liblzma/api/lzma" "$(srcdir xz-utils)/src/liblzma/api/lzma.h" "$prefix/include/"

# SQLite: the amalgamation is generated natively from Debian's source tree, then cross-compiled.
(
    mkdir -p "$deps/work/sqlite"
    cd "$deps/work/sqlite"
    if [ ! -f sqlite3.c ]; then
        "$(srcdir sqlite3)/configure" --disable-tcl >/dev/null
        make -s sqlite3.c sqlite3.h >/dev/null
    fi
    $cc $cflags -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_RTREE \
        -DSQLITE_DEFAULT_FOREIGN_KEYS=0 -DSQLITE_OMIT_LOAD_EXTENSION -c sqlite3.c -o sqlite3.o
    $ar rcs "$prefix/lib/libsqlite3.a" sqlite3.o
    cp sqlite3.h sqlite3ext.h "$prefix/include/" 2>/dev/null || cp sqlite3.h "$prefix/include/"
)

# libarchive: the library only, static, against the libraries above and the static zlib (with the import
# library, libarchive would be compiled for zlib1.dll).
rm -rf "$deps/work/libarchive"
cmake -S "$(srcdir libarchive)" -B "$deps/work/libarchive" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DVANDREL_WINDOWS_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" \
    -DENABLE_TEST=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_UNZIP=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_NETTLE=OFF -DENABLE_MBEDTLS=OFF -DENABLE_CNG=ON \
    -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_LZ4=OFF -DENABLE_ZSTD=OFF -DENABLE_LZO=OFF \
    -DENABLE_LIBB2=OFF -DENABLE_ICONV=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DENABLE_PCREPOSIX=OFF \
    -DENABLE_LZMA=ON -DENABLE_BZip2=ON -DENABLE_ZLIB=ON \
    -DLIBLZMA_INCLUDE_DIR="$prefix/include" -DLIBLZMA_LIBRARY="$prefix/lib/liblzma.a" \
    -DBZIP2_INCLUDE_DIR="$prefix/include" -DBZIP2_LIBRARIES="$prefix/lib/libbz2.a" \
    -DBZIP2_LIBRARY_RELEASE="$prefix/lib/libbz2.a" \
    -DZLIB_INCLUDE_DIR="/usr/$triple/include" -DZLIB_LIBRARY="/usr/$triple/lib/libz.a" >/dev/null
cmake --build "$deps/work/libarchive" -j "$jobs" --target archive_static >/dev/null
cp "$deps/work/libarchive/libarchive/libarchive.a" "$prefix/lib/libarchive.a" 2>/dev/null ||
    cp "$deps/work/libarchive/libarchive/libarchive_static.a" "$prefix/lib/libarchive.a"
cp "$(srcdir libarchive)/libarchive/archive.h" "$(srcdir libarchive)/libarchive/archive_entry.h" "$prefix/include/"

# Header-only libraries.
cp -r /usr/include/nlohmann /usr/include/CLI "$prefix/include/"

echo "$stamp" >"$prefix/.stamp"
echo "windows-deps: libraries in $prefix"
