#!/usr/bin/env bash
# Builds the curated GDAL that the vegidx wheel ships: GDAL 3.13 with only the
# raster drivers and libraries vegidx and its users need, and no GPL-licensed
# code, for glibc 2.28 and later (RHEL/Rocky 8, Debian 10, Ubuntu 20.04 and
# newer), so that the wheel is a manylinux_2_28 one.
#
# Everything GDAL links is built here too and linked into libgdal as static
# libraries: PROJ and curl (Debian's shared ones drag in GPL-licensed
# libraries: its PROJ links libtiff, which links libjbig; its curl links
# GSSAPI (Kerberos, whose com_err Debian lists as GPL-2), LDAP, RTMP and IDN),
# and zlib, libdeflate, zstd, libpng, libjpeg-turbo, OpenJPEG, SQLite and
# OpenSSL, which the build machine's glibc would otherwise tie to its own
# version. The curl built here speaks HTTP(S) only, through OpenSSL
# (Apache-2.0), for /vsicurl/ and /vsis3/.
#
# The compiler is Zig's clang (the ziglang package from PyPI), targeting
# x86_64-linux-gnu.2.28: it links against glibc 2.28's symbol versions
# whatever the build machine's glibc is, and links its libc++ statically, so
# libgdal needs no libstdc++. The vegidx module is built with the same
# toolchain (--toolchain prints its CMake toolchain file).
#
# The sources come from Debian's source packages (GDAL and curl from sid, PROJ
# and the libraries from bookworm, the same versions and Debian patches as
# bookworm's binary packages), fetched through a private apt configuration so
# that the system's package lists stay untouched, and are checked against
# pinned SHA-256 sums.
#
# The result is installed into a prefix cached under $HOME, named after the
# tarballs' hashes, the toolchain and the build options, so that a machine
# builds it once:
#   ${VEGIDX_GDAL_CACHE:-~/.cache/vegidx-gdal}/<key>/
# A finished prefix holds the marker file .complete and is reused as it is. The
# build runs in a scratch directory beside it and is renamed into place only
# when complete, so an interrupted build never leaves a prefix that looks whole.
# The toolchain (Zig and its cache of libc++ and glibc stubs) is cached beside
# it, in zig-<version>-<target>/.
#
# Usage: scripts/build_gdal.sh              build if needed, print the prefix
#        scripts/build_gdal.sh --prefix     print the prefix only (no build)
#        scripts/build_gdal.sh --toolchain  set up the toolchain if needed,
#                                           print its CMake toolchain file
# VEGIDX_PYTHON names the Python whose pip installs Zig (default python3).
set -euo pipefail
# shellcheck source=scripts/apt_missing.sh
. "$(dirname "$0")/apt_missing.sh"

GDAL_VERSION=3.13.3
GDAL_TARBALL=gdal_${GDAL_VERSION}+dfsg.orig.tar.xz
GDAL_SHA256=8323ef0d4e3f721d4b66ef9ec5b4ec812e2c17894a5a5389fba18a8193f1e060
PROJ_VERSION=9.1.1
PROJ_TARBALL=proj_${PROJ_VERSION}.orig.tar.gz
PROJ_SHA256=003cd4010e52bb5eb8f7de1c143753aa830c8902b6ed01209f294846e40e6d39
CURL_VERSION=8.21.0
CURL_TARBALL=curl_${CURL_VERSION}.orig.tar.gz
CURL_SHA256=d9b327997999045a24cda50f3983e69e51c516bd8be6ef9842fc7f99135e33bb
# The libraries linked into libgdal, from bookworm's source packages (their
# .dsc files pinned; dpkg-source checks the tarballs against them and applies
# Debian's patches): source package, version, SHA-256 of the .dsc, and the
# binary package whose copyright file (the source's debian/copyright) is their
# licence text in the wheel.
LIBRARIES=(
    "zlib 1:1.2.13.dfsg-1 3fa1e6b2fc525062aa88207dda52fed8e045373c809d362fe8a2bfbf7cf515a8 zlib1g"
    "libdeflate 1.14-1 1f82791c5ac5623ed110e09cc991471deebfe4c419414392d1242e122c6f4c19 libdeflate0"
    "libzstd 1.5.4+dfsg2-5 8f602f92b575aa8b5e979196fb6ee82d78f233521dc9636526d3ecba1f63c1b1 libzstd1"
    "libpng1.6 1.6.39-2+deb12u5 7b86211030a34deb6b0a2cd7e1d9db0fe92443fd30cab537fb89b1e7f7c9f188 libpng16-16"
    "libjpeg-turbo 1:2.1.5-2 d718ead0dfbcbc8523665c02a7f7152e31039ded641d022868722623bb3b486d libjpeg62-turbo"
    "openjpeg2 2.5.0-2+deb12u3 f570a7c10d36f2d5b2553941e7821ed88d1cf7a93f9c49e7f6099e53f4491f47 libopenjp2-7"
    "sqlite3 3.40.1-2+deb12u2 ee3459ae9d00939741c7708fc1b8ce1bde12d8c3fb1dfa005bbbc8651d884e23 libsqlite3-0"
    "openssl 3.0.20-1~deb12u2 a614474a2773c23b10c0d65f4eccbcf93fdac4749afb7c26d76e1b0340154d3d libssl3"
)
# The compiler: Zig from PyPI, for x86-64 (its baseline, as manylinux asks)
# with glibc 2.28. CUDA's nvcc accepts neither Zig's clang nor libc++ for its
# host code, so a .cu file's host side is compiled by the system's g++: it
# needs only the Itanium C++ ABI (libc++abi provides it) and glibc symbols
# that 2.28 has, which the link against Zig's glibc 2.28 checks.
ZIG_VERSION=0.17.0
ZIG_TARGET=x86_64-linux-gnu.2.28
# Compile jobs: one per core this process may use, unless set.
JOBS=${VEGIDX_GDAL_JOBS:-$(nproc)}

# Debian packages the build needs: CMake, perl (OpenSSL's Configure), NASM
# (libjpeg-turbo's SIMD code), Tcl (SQLite's amalgamation), sqlite3 (PROJ's
# database), dpkg-dev (dpkg-source), g++ (nvcc's host compiler and the host
# tools of the SQLite build), and LLVM's compiler runtime, whose
# processor model serves functions with target clones (Zig's runtime lacks
# it). libtiff and libgeotiff are deliberately not among the sources: Debian's
# libtiff links the GPL-licensed libjbig, so GDAL uses its own copies of both.
APT_PACKAGES=(build-essential cmake pkg-config xz-utils sqlite3 perl nasm tcl dpkg-dev
              libclang-rt-14-dev)

# Flags of the libraries built with plain makefiles: optimised, position
# independent (they end up in a shared library) and hidden, so that libgdal
# does not export them.
LIBRARY_CFLAGS="-O2 -fPIC -fvisibility=hidden"
# SQLite's compile-time options, those of Debian's libsqlite3-0.
SQLITE_OPTIONS=(
    -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS3
    -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1
    -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ENABLE_DBSTAT_VTAB
    -DSQLITE_ALLOW_ROWID_IN_VIEW -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1
    -DSQLITE_ENABLE_LOAD_EXTENSION -DSQLITE_ENABLE_JSON1 -DSQLITE_LIKE_DOESNT_MATCH_BLOBS
    -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS3_TOKENIZER=1 -DSQLITE_USE_URI=1
    -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_ENABLE_PREUPDATE_HOOK -DSQLITE_ENABLE_SESSION
    -DSQLITE_ENABLE_STMTVTAB -DSQLITE_MAX_VARIABLE_NUMBER=250000
    -DHAVE_USLEEP=1 -DHAVE_FDATASYNC=1 -DHAVE_LOCALTIME_R=1 -DHAVE_GMTIME_R=1
    -DHAVE_STRCHRNUL=1 -DHAVE_POSIX_FALLOCATE=1 -DHAVE_ISNAN=1
)
# OpenSSL: the two libraries only, static, without the legacy provider,
# loadable modules or compression. Its configuration file is where Debian's
# OpenSSL reads it (/usr/lib/ssl/openssl.cnf, absent elsewhere). curl uses
# OpenSSL's default certificate locations (below), set to the system bundle of
# RHEL-style systems (/etc/pki/tls/certs/ca-bundle.crt) and the hashed
# directory of Debian-style ones (/etc/ssl/certs); the environment's
# SSL_CERT_FILE and SSL_CERT_DIR, and GDAL's CURL_CA_BUNDLE, still override
# them.
OPENSSL_OPTIONS=(no-shared no-module no-legacy no-comp no-tests --openssldir=/usr/lib/ssl)
OPENSSL_CERT_FILE=/etc/pki/tls/certs/ca-bundle.crt
OPENSSL_CERT_DIR=/etc/ssl/certs
# The libraries built with CMake: static, position independent, without their
# programs, tests or documentation.
ZSTD_OPTIONS=(-DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_PROGRAMS=OFF
              -DZSTD_BUILD_TESTS=OFF -DZSTD_MULTITHREAD_SUPPORT=ON)
PNG_OPTIONS=(-DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_EXECUTABLES=OFF -DPNG_TESTS=OFF)
JPEG_OPTIONS=(-DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_JAVA=OFF)
OPENJPEG_OPTIONS=(-DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_CODEC=OFF
                  -DBUILD_TESTING=OFF -DBUILD_DOC=OFF)

# PROJ: a static library with no network grids and no TIFF grids; it is linked
# into libgdal and carries only SQLite along.
PROJ_OPTIONS=(
    -DCMAKE_BUILD_TYPE=Release
    -DBUILD_SHARED_LIBS=OFF
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    -DENABLE_TIFF=OFF
    -DENABLE_CURL=OFF
    -DBUILD_TESTING=OFF
    -DBUILD_APPS=OFF
    -DBUILD_CCT=OFF -DBUILD_CS2CS=OFF -DBUILD_GEOD=OFF -DBUILD_GIE=OFF
    -DBUILD_PROJ=OFF -DBUILD_PROJINFO=OFF -DBUILD_PROJSYNC=OFF
)

# curl: HTTP and HTTPS through OpenSSL, nothing else; certificates from
# OpenSSL's default locations (above: the system's bundle or hashed
# directory), unless SSL_CERT_FILE, SSL_CERT_DIR or GDAL's CURL_CA_BUNDLE say
# otherwise. A bundle or directory compiled into curl would serve one family of
# systems only, and a missing bundle fails every HTTPS request.
CURL_OPTIONS=(
    -DCMAKE_BUILD_TYPE=Release
    -DBUILD_SHARED_LIBS=OFF
    -DBUILD_STATIC_LIBS=ON
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    -DBUILD_CURL_EXE=OFF
    -DBUILD_TESTING=OFF
    -DBUILD_EXAMPLES=OFF
    -DBUILD_LIBCURL_DOCS=OFF
    -DBUILD_MISC_DOCS=OFF
    -DENABLE_CURL_MANUAL=OFF
    -DHTTP_ONLY=ON
    -DCURL_DISABLE_LDAP=ON
    -DCURL_USE_OPENSSL=ON
    -DCURL_ZLIB=ON
    -DCURL_BROTLI=OFF
    -DCURL_ZSTD=OFF
    -DUSE_NGHTTP2=OFF
    -DUSE_LIBIDN2=OFF
    -DCURL_USE_LIBPSL=OFF
    -DCURL_USE_LIBSSH2=OFF
    -DCURL_USE_GSSAPI=OFF
    -DCURL_USE_PKGCONFIG=OFF
    -DCURL_CA_BUNDLE=none
    -DCURL_CA_PATH=none
    -DCURL_CA_FALLBACK=ON
    -DOPENSSL_USE_STATIC_LIBS=ON
)

# GDAL: nothing is picked up by chance. Every library is named, and the raster
# drivers are the ones vegidx reads and writes (GTiff with COG, LIBERTIFF, VRT,
# MEM), the common image formats (PNG, JPEG, JPEG2000 through OpenJPEG), and
# what Sentinel-2 and Landsat deliveries need: SENTINEL2 opens a SAFE product's
# XML as subdatasets of its JPEG2000 granules, RAW brings ENVI and EHdr, HFA
# reads Erdas Imagine files that older Landsat archives use. Landsat Collection
# 2 itself is plain GeoTIFF/COG. netCDF is left out: it would bring HDF5 and
# neither mission distributes its surface reflectance in it.
GDAL_OPTIONS=(
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_LIBDIR=lib
    -DBUILD_SHARED_LIBS=ON
    -DBUILD_APPS=OFF
    -DBUILD_TESTING=OFF
    -DBUILD_DOCS=OFF
    -DBUILD_PYTHON_BINDINGS=OFF
    -DBUILD_JAVA_BINDINGS=OFF
    -DBUILD_CSHARP_BINDINGS=OFF
    -DENABLE_GNM=OFF
    -DGDAL_USE_EXTERNAL_LIBS=OFF
    -DGDAL_USE_INTERNAL_LIBS=OFF
    -DGDAL_USE_JSONC_INTERNAL=ON
    -DGDAL_USE_TIFF_INTERNAL=ON
    -DGDAL_USE_GEOTIFF_INTERNAL=ON
    -DGDAL_USE_LERC_INTERNAL=ON
    -DGDAL_USE_ZLIB=ON
    -DGDAL_USE_DEFLATE=ON
    -DGDAL_USE_ZSTD=ON
    -DGDAL_USE_PNG=ON
    -DGDAL_USE_JPEG=ON
    -DGDAL_USE_OPENJPEG=ON
    -DGDAL_USE_CURL=ON
    -DGDAL_BUILD_OPTIONAL_DRIVERS=OFF
    -DOGR_BUILD_OPTIONAL_DRIVERS=OFF
    -DGDAL_ENABLE_DRIVER_GTIFF=ON
    -DGDAL_ENABLE_DRIVER_LIBERTIFF=ON
    -DGDAL_ENABLE_DRIVER_VRT=ON
    -DGDAL_ENABLE_DRIVER_PNG=ON
    -DGDAL_ENABLE_DRIVER_JPEG=ON
    -DGDAL_ENABLE_DRIVER_JP2OPENJPEG=ON
    -DGDAL_ENABLE_DRIVER_SENTINEL2=ON
    -DGDAL_ENABLE_DRIVER_RAW=ON
    -DGDAL_ENABLE_DRIVER_HFA=ON
)

cache_root=${VEGIDX_GDAL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vegidx-gdal}
toolchain=$cache_root/zig-$ZIG_VERSION-$ZIG_TARGET
# Any change to the sources, the toolchain, the options or this recipe gives
# a new prefix.
key=$( { echo "$GDAL_SHA256 $PROJ_SHA256 $CURL_SHA256"
         printf '%s\n' "${LIBRARIES[@]}" "zig $ZIG_VERSION $ZIG_TARGET" "$LIBRARY_CFLAGS" \
             "${SQLITE_OPTIONS[@]}" "${OPENSSL_OPTIONS[@]}" "$OPENSSL_CERT_FILE" \
             "$OPENSSL_CERT_DIR" "${ZSTD_OPTIONS[@]}" "${PNG_OPTIONS[@]}" "${JPEG_OPTIONS[@]}" \
             "${OPENJPEG_OPTIONS[@]}" "${PROJ_OPTIONS[@]}" "${CURL_OPTIONS[@]}" "${GDAL_OPTIONS[@]}"
         echo "recipe 2"; } | sha256sum | cut -c1-16)
prefix=$cache_root/gdal-$GDAL_VERSION-$key

say() { echo "build_gdal: $*" >&2; }

# The toolchain: Zig installed by pip into $toolchain/ziglang, wrappers that
# give it the target (bin/cc, bin/c++, bin/ar, bin/ranlib), LLVM's processor
# model in lib/libcpu_model.a, and toolchain.cmake naming them for CMake (with
# g++ as nvcc's host compiler). Zig's cache (libc++, glibc 2.28's stubs, built
# on first use) is kept in $toolchain/cache.
write_toolchain_file() {
    local file=$toolchain/toolchain.cmake temporary
    temporary=$(mktemp "$file.XXXXXX")
    cat >"$temporary" <<EOF
# Zig's clang for $ZIG_TARGET (written by scripts/build_gdal.sh).
set(CMAKE_C_COMPILER "$toolchain/bin/cc")
set(CMAKE_CXX_COMPILER "$toolchain/bin/c++")
set(CMAKE_AR "$toolchain/bin/ar" CACHE FILEPATH "Zig's ar" FORCE)
set(CMAKE_RANLIB "$toolchain/bin/ranlib" CACHE FILEPATH "Zig's ranlib" FORCE)
set(CMAKE_C_STANDARD_LIBRARIES "$toolchain/lib/libcpu_model.a" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "$toolchain/lib/libcpu_model.a" CACHE STRING "" FORCE)
# Zig's libc++ carries debug information, which would triple a library's size.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--strip-debug")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,--strip-debug")
# nvcc refuses Zig's clang and libc++ as its host compiler: the host side of
# .cu files is compiled by g++ and linked by Zig against glibc $ZIG_TARGET,
# with Zig's own librt (CMake would otherwise find the build machine's).
set(CMAKE_CUDA_HOST_COMPILER "$(command -v g++)" CACHE FILEPATH "nvcc's host compiler")
set(CUDAToolkit_rt_LIBRARY "rt" CACHE STRING "glibc's librt, Zig's stub of it")
EOF
    chmod 644 "$temporary"
    mv "$temporary" "$file"
}

setup_toolchain() {
    if [ -f "$toolchain/.complete" ]; then
        write_toolchain_file
        return 0
    fi
    mkdir -p "$cache_root"
    exec 8>"$cache_root/.lock-toolchain"
    flock 8
    if [ -f "$toolchain/.complete" ]; then
        exec 8>&-
        write_toolchain_file
        return 0
    fi
    apt_install_missing build_gdal libclang-rt-14-dev g++
    local python=${VEGIDX_PYTHON:-python3} started_at=$SECONDS runtime
    "$python" -m pip --version >/dev/null 2>&1 || apt_install_missing build_gdal python3-pip
    say "installing Zig $ZIG_VERSION from PyPI into $toolchain"
    rm -rf "$toolchain"
    mkdir -p "$toolchain/bin" "$toolchain/lib" "$toolchain/cache"
    "$python" -m pip install -q --disable-pip-version-check --no-deps \
        --target "$toolchain/ziglang" "ziglang==$ZIG_VERSION" >&2
    local zig=$toolchain/ziglang/ziglang/zig
    [ -x "$zig" ] || { say "no zig executable in the ziglang package ($zig)"; exit 1; }
    local tool
    for tool in cc c++ ar ranlib; do
        {
            echo '#!/bin/sh'
            echo "# Zig's $tool for $ZIG_TARGET (written by scripts/build_gdal.sh)."
            echo "ZIG_GLOBAL_CACHE_DIR=\${ZIG_GLOBAL_CACHE_DIR:-$toolchain/cache}"
            echo "ZIG_LOCAL_CACHE_DIR=\${ZIG_LOCAL_CACHE_DIR:-$toolchain/cache}"
            echo 'export ZIG_GLOBAL_CACHE_DIR ZIG_LOCAL_CACHE_DIR'
            case $tool in
                cc|c++) echo "exec \"$zig\" $tool -target $ZIG_TARGET \"\$@\"" ;;
                *) echo "exec \"$zig\" $tool \"\$@\"" ;;
            esac
        } >"$toolchain/bin/$tool"
        chmod +x "$toolchain/bin/$tool"
    done
    # __cpu_model and __cpu_indicator_init, which functions with target clones
    # call to pick their variant, from Debian's build of LLVM's runtime (hidden
    # symbols, Apache-2.0 WITH LLVM-exception, which asks nothing of binaries).
    runtime=$(ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.builtins-x86_64.a | head -n 1)
    (cd "$toolchain/lib" && ar x "$runtime" cpu_model.c.o && ar rcs libcpu_model.a cpu_model.c.o &&
        rm cpu_model.c.o)
    write_toolchain_file
    # The first compile builds Zig's libc++ and glibc stubs into its cache.
    echo 'int main() { return 0; }' >"$toolchain/cache/probe.cpp"
    "$toolchain/bin/c++" -O2 -o "$toolchain/cache/probe" "$toolchain/cache/probe.cpp"
    rm -f "$toolchain/cache/probe" "$toolchain/cache/probe.cpp"
    : >"$toolchain/.complete"
    say "toolchain: Zig $ZIG_VERSION ready in $(( SECONDS - started_at )) s"
    exec 8>&-
}

case "${1:-}" in
    --prefix)
        echo "$prefix"
        exit 0 ;;
    --toolchain)
        setup_toolchain
        echo "$toolchain/toolchain.cmake"
        exit 0 ;;
esac
if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
fi

mkdir -p "$cache_root"
# One build per key at a time; a second caller waits and then reuses it.
exec 9>"$cache_root/.lock-$key"
flock 9
if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
fi

started=$SECONDS
# Each stage's time, in the log and, at the end, in the prefix's build-times.txt.
times=()
timed() { times+=("$(printf '%-28s %6.1f min' "$1" "$(echo "$2" | awk '{printf "%.1f", $1 / 60}')")"); }

apt_install_missing build_gdal "${APT_PACKAGES[@]}"
stage_start=$SECONDS
setup_toolchain
timed "toolchain" $(( SECONDS - stage_start ))

# --- sources --------------------------------------------------------------
sources=$cache_root/sources
verified() { [ -f "$sources/$1" ] && echo "$2  $sources/$1" | sha256sum --check --quiet - >/dev/null 2>&1; }
# The .dsc of a library (source version sha256 binary): its file name.
dsc_name() { local version=${2#*:}; echo "${1}_${version}.dsc"; }
# Whether a library's .dsc matches its pin and the files it lists are there
# with the SHA-256 sums it gives.
dsc_complete() {
    local name sum file
    name=$(dsc_name "$1" "$2")
    verified "$name" "$3" || return 1
    while read -r sum _ file; do
        verified "$file" "$sum" || return 1
    done < <(awk '/^Checksums-Sha256:/ { on = 1; next } /^[^ ]|^$/ { on = 0 } on' "$sources/$name")
}
libraries_complete() {
    local entry
    for entry in "${LIBRARIES[@]}"; do
        # shellcheck disable=SC2086
        dsc_complete $entry || return 1
    done
}

stage_start=$SECONDS
if ! verified "$GDAL_TARBALL" "$GDAL_SHA256" || ! verified "$PROJ_TARBALL" "$PROJ_SHA256" ||
   ! verified "$CURL_TARBALL" "$CURL_SHA256" || ! libraries_complete; then
    apt_dir=$cache_root/apt
    mkdir -p "$apt_dir/lists/partial" "$sources"
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    cat >"$apt_dir/sources.list" <<EOF
deb-src [signed-by=$keyring] http://deb.debian.org/debian sid main
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main
EOF
    apt_options=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o "Dir::Etc::sourceparts=-"
                 -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
                 -o "APT::Sandbox::User=root")
    say "fetching the sources of GDAL $GDAL_VERSION, PROJ $PROJ_VERSION, curl $CURL_VERSION" \
        "and the libraries they link from Debian"
    apt-get "${apt_options[@]}" update -qq
    # Only GDAL's, PROJ's and curl's upstream tarballs are needed; Debian's
    # packaging files are not always on the mirror, so a failure to fetch them
    # is tolerated and the tarballs are checked against their pinned hashes
    # instead. The libraries' are fetched whole, with Debian's patches.
    packages=("gdal/sid" "proj=$PROJ_VERSION-1" "curl=$CURL_VERSION-2")
    for entry in "${LIBRARIES[@]}"; do
        read -r source version _ <<<"$entry"
        packages+=("$source=$version")
    done
    for package in "${packages[@]}"; do
        (cd "$sources" && apt-get "${apt_options[@]}" source --download-only -qq "$package" \
            >/dev/null 2>&1) || true
    done
    for pair in "$GDAL_TARBALL:$GDAL_SHA256" "$PROJ_TARBALL:$PROJ_SHA256" \
                "$CURL_TARBALL:$CURL_SHA256"; do
        if ! verified "${pair%%:*}" "${pair#*:}"; then
            say "${pair%%:*}: missing or its SHA-256 differs from ${pair#*:}"
            exit 1
        fi
    done
    for entry in "${LIBRARIES[@]}"; do
        # shellcheck disable=SC2086
        if ! dsc_complete $entry; then
            read -r source version sum _ <<<"$entry"
            say "$(dsc_name "$source" "$version"): missing, incomplete or its SHA-256 differs" \
                "from $sum (apt-get source $source=$version)"
            exit 1
        fi
    done
fi
timed "sources" $(( SECONDS - stage_start ))

# --- build ----------------------------------------------------------------
work=$(mktemp -d "$cache_root/work-$key.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$cache_root/build-$key.log
: >"$log"
say "building GDAL $GDAL_VERSION, PROJ $PROJ_VERSION, curl $CURL_VERSION and the libraries" \
    "they link for $ZIG_TARGET into $prefix"
say "this takes about an hour on two cores, less on more (log: $log)"
# The progress line: one per stage, and for the compiling stages their
# percentage as CMake counts it, updated in place on a terminal, every 10 %
# otherwise (a CI log).
progress() {
    local stage=$1 line percent last=-1
    while IFS= read -r line; do
        [[ $line =~ ^\[\ *([0-9]+)%\] ]] || continue
        percent=${BASH_REMATCH[1]}
        if [ -t 2 ]; then
            [ "$percent" -ne "$last" ] &&
                printf '\rbuild_gdal: %s: %3d%% (%d min so far)' "$stage" "$percent" \
                    $(( (SECONDS - started) / 60 )) >&2
        elif [ $(( percent / 10 )) -gt $(( last / 10 )) ] || [ "$last" -lt 0 ]; then
            say "$stage: $percent% ($(( (SECONDS - started) / 60 )) min so far)"
        fi
        last=$percent
    done
    if [ -t 2 ] && [ "$last" -ge 0 ]; then
        printf '\n' >&2
    fi
}
# run STAGE COMMAND...: the command's output goes to the log, its progress to
# stderr; on failure, the end of the log is shown and the build stops.
run() {
    local stage=$1
    shift
    say "$stage"
    echo "build_gdal: $stage" >>"$log"
    if ! "$@" 2>&1 | tee -a "$log" | progress "$stage"; then
        say "failed: $*"
        tail -n 40 "$log" >&2
        exit 1
    fi
}
# part NAME: starts a part of the build (a library, PROJ, curl, GDAL), whose
# time is logged when the next one starts or the build ends.
part_name=
part_start=$SECONDS
part() {
    if [ -n "$part_name" ]; then
        timed "$part_name" $(( SECONDS - part_start ))
        say "$part_name: done in $(( (SECONDS - part_start) / 60 )) min $(( (SECONDS - part_start) % 60 )) s"
    fi
    part_name=$1
    part_start=$SECONDS
}

# Everything below is built with Zig and looks for headers, libraries and
# CMake packages in the private prefix $deps only, never in the system's
# (their headers are for the build machine's glibc); programs (nasm, perl,
# sqlite3) come from the system.
deps=$work/deps
mkdir -p "$deps/lib/pkgconfig" "$deps/include"
export CC=$toolchain/bin/cc CXX=$toolchain/bin/c++ AR=$toolchain/bin/ar RANLIB=$toolchain/bin/ranlib
export PKG_CONFIG_LIBDIR=$deps/lib/pkgconfig PKG_CONFIG_PATH=
cmake_common=(-G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$toolchain/toolchain.cmake"
              -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON
              -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_PREFIX_PATH="$deps"
              -DCMAKE_FIND_ROOT_PATH="$deps" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER
              -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY
              -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY)
# A library of LIBRARIES: unpacked from its .dsc with Debian's patches into
# $work/src/<source>; prints that directory.
unpack() {
    local entry source version
    for entry in "${LIBRARIES[@]}"; do
        read -r source version _ <<<"$entry"
        [ "$source" = "$1" ] || continue
        mkdir -p "$work/src"
        dpkg-source -x "$sources/$(dsc_name "$source" "$version")" "$work/src/$source" \
            >>"$log" 2>&1 || { say "dpkg-source -x failed for $source"; tail -n 20 "$log" >&2; exit 1; }
        echo "$work/src/$source"
        return 0
    done
    say "no library $1"
    exit 1
}
# cmake_library NAME SOURCE_DIR OPTION...: configure, compile and install into
# $deps a static library, its symbols hidden.
cmake_library() {
    local name=$1 source_dir=$2
    shift 2
    run "$name: configuring" cmake -S "$source_dir" -B "$work/build-$name" "${cmake_common[@]}" \
        -DCMAKE_INSTALL_PREFIX="$deps" -DCMAKE_C_VISIBILITY_PRESET=hidden \
        -DCMAKE_CXX_VISIBILITY_PRESET=hidden "$@"
    run "$name: compiling" cmake --build "$work/build-$name" -j "$JOBS"
    run "$name: installing" cmake --install "$work/build-$name"
}

part zlib
src=$(unpack zlib)
run "zlib: configuring" env -C "$src" CFLAGS="$LIBRARY_CFLAGS" ./configure --static --prefix="$deps"
run "zlib: compiling" make -C "$src" -j "$JOBS" libz.a
run "zlib: installing" make -C "$src" install

part libdeflate
src=$(unpack libdeflate)
run "libdeflate: compiling" make -C "$src" -j "$JOBS" libdeflate.a CC="$CC" AR="$AR" \
    CFLAGS="$LIBRARY_CFLAGS"
install -m 644 "$src/libdeflate.a" "$deps/lib/"
install -m 644 "$src/libdeflate.h" "$deps/include/"

part zstd
src=$(unpack libzstd)
cmake_library zstd "$src/build/cmake" "${ZSTD_OPTIONS[@]}"

part libpng
src=$(unpack libpng1.6)
cmake_library libpng "$src" "${PNG_OPTIONS[@]}"

part libjpeg-turbo
src=$(unpack libjpeg-turbo)
# Its own GNUInstallDirs takes a relative library directory as relative to
# the current one: the absolute one is given.
cmake_library libjpeg-turbo "$src" "${JPEG_OPTIONS[@]}" -DCMAKE_INSTALL_LIBDIR="$deps/lib"

part OpenJPEG
src=$(unpack openjpeg2)
cmake_library openjpeg "$src" "${OPENJPEG_OPTIONS[@]}"

part SQLite
src=$(unpack sqlite3)
# The amalgamation sqlite3.c is generated by host tools (the system's cc and
# tclsh); only the library itself is compiled by Zig.
mkdir -p "$work/build-sqlite"
run "SQLite: generating sqlite3.c" env -C "$work/build-sqlite" -u CC -u CXX -u AR -u RANLIB \
    sh -c "'$src/configure' --disable-tcl >/dev/null && make sqlite3.c"
run "SQLite: compiling" "$CC" $LIBRARY_CFLAGS "${SQLITE_OPTIONS[@]}" -c "$work/build-sqlite/sqlite3.c" \
    -o "$work/build-sqlite/sqlite3.o"
"$AR" rcs "$deps/lib/libsqlite3.a" "$work/build-sqlite/sqlite3.o"
install -m 644 "$work/build-sqlite/sqlite3.h" "$work/build-sqlite/sqlite3ext.h" "$deps/include/"

part OpenSSL
src=$(unpack openssl)
# OpenSSL's default certificate file and directory (see OPENSSL_OPTIONS).
sed -i -e "s|^#define X509_CERT_DIR OPENSSLDIR \"/certs\"|#define X509_CERT_DIR \"$OPENSSL_CERT_DIR\"|" \
       -e "s|^#define X509_CERT_FILE OPENSSLDIR \"/cert.pem\"|#define X509_CERT_FILE \"$OPENSSL_CERT_FILE\"|" \
    "$src/include/internal/cryptlib.h"
grep -q "^#define X509_CERT_FILE \"$OPENSSL_CERT_FILE\"" "$src/include/internal/cryptlib.h" &&
    grep -q "^#define X509_CERT_DIR \"$OPENSSL_CERT_DIR\"" "$src/include/internal/cryptlib.h" ||
    { say "OpenSSL: could not set the default certificate locations"; exit 1; }
run "OpenSSL: configuring" env -C "$src" ./Configure linux-x86_64 --prefix="$deps" --libdir=lib \
    "${OPENSSL_OPTIONS[@]}" -fPIC -fvisibility=hidden
run "OpenSSL: compiling" make -C "$src" -j "$JOBS" build_libs
run "OpenSSL: installing" make -C "$src" install_dev

part PROJ
tar -xzf "$sources/$PROJ_TARBALL" -C "$work"
run "PROJ: configuring" cmake -S "$work/proj-$PROJ_VERSION" -B "$work/build-proj" "${cmake_common[@]}" \
    -DCMAKE_INSTALL_PREFIX="$deps" "${PROJ_OPTIONS[@]}"
run "PROJ: compiling" cmake --build "$work/build-proj" -j "$JOBS"
run "PROJ: installing" cmake --install "$work/build-proj"

part curl
tar -xzf "$sources/$CURL_TARBALL" -C "$work"
run "curl: configuring" cmake -S "$work/curl-$CURL_VERSION" -B "$work/build-curl" "${cmake_common[@]}" \
    -DCMAKE_INSTALL_PREFIX="$deps" "${CURL_OPTIONS[@]}"
run "curl: compiling" cmake --build "$work/build-curl" -j "$JOBS"
run "curl: installing" cmake --install "$work/build-curl"

part GDAL
tar -xJf "$sources/$GDAL_TARBALL" -C "$work"
gdal_src=$work/gdal-$GDAL_VERSION
# Two data files GDAL's build configures are not in Debian's repacked tarball;
# they hold coordinate system definitions for drivers this build leaves out.
for data_file in ogr/data/cubewerx_extra.wkt ogr/data/ecw_cs.wkt; do
    [ -e "$gdal_src/$data_file" ] || : >"$gdal_src/$data_file"
done
run "GDAL: configuring" cmake -S "$gdal_src" -B "$work/build-gdal" "${cmake_common[@]}" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DPROJ_DIR="$deps/lib/cmake/proj" \
    -DCURL_DIR="$deps/lib/cmake/CURL" "${GDAL_OPTIONS[@]}"
# Nothing of the system's may have been found: its headers and libraries are
# those of the build machine's glibc.
if grep -E '^[A-Za-z0-9_]+(INCLUDE_DIR|LIBRARY|LIBRARIES)[A-Za-z0-9_]*:[A-Z]+=/(usr|lib)' \
        "$work/build-gdal/CMakeCache.txt"; then
    say "GDAL's configuration found the system's libraries (above); only $deps may serve"
    exit 1
fi
run "GDAL: compiling (most of the time)" cmake --build "$work/build-gdal" -j "$JOBS"
# Installed under a staging root, then moved to the final path in one rename.
stage=$work/stage
run "GDAL: installing" env DESTDIR="$stage" cmake --install "$work/build-gdal"
part ""
staged=$stage$prefix

# libgdal may need nothing newer than glibc 2.28 and no C++ runtime.
library=$(readlink -f "$staged/lib/libgdal.so")
newest=$(objdump -T "$library" | grep -o 'GLIBC_[0-9.]*' | sort -u -V | tail -n 1)
needed=$(objdump -p "$library" | awk '/NEEDED/ { print $2 }' | tr '\n' ' ')
say "libgdal needs $newest at most and links $needed"
if [ "$(printf '%s\n' "$newest" "GLIBC_${ZIG_TARGET##*.gnu.}" | sort -V | tail -n 1)" != \
     "GLIBC_${ZIG_TARGET##*.gnu.}" ] || [[ $needed == *libstdc++* ]]; then
    say "libgdal is not for glibc ${ZIG_TARGET##*.gnu.}: it needs $newest and links $needed"
    exit 1
fi

mkdir -p "$staged/share/proj" "$staged/share/licenses" "$staged/share/licenses-debian"
cp -r "$deps/share/proj/." "$staged/share/proj/"
# libdeflate for the vegidx module, which inflates GeoTIFF blocks itself.
install -m 644 "$deps/lib/libdeflate.a" "$staged/lib/"
install -m 644 "$deps/include/libdeflate.h" "$staged/include/"
# The licence texts of what goes into libgdal: GDAL (MIT, as are the copies of
# libgeotiff and libertiff inside it), the copies of libtiff (its notice heads
# tiff.h), LERC and json-c inside it, PROJ and curl; and for each library from
# Debian, its copyright file, as Debian's binary package ships it, under
# licenses-debian/<binary package>/, listed in licenses-debian/LIBRARIES
# (binary package, source package, version).
licenses=$staged/share/licenses
cp "$gdal_src/LICENSE.TXT" "$licenses/GDAL-LICENSE.TXT"
sed -n '1,/\*\//p' "$gdal_src/frmts/gtiff/libtiff/tiff.h" >"$licenses/libtiff-COPYRIGHT"
cp "$gdal_src/third_party/LercLib/LICENSE" "$licenses/LERC-LICENSE"
cp "$gdal_src/ogr/ogrsf_frmts/geojson/libjson/COPYING" "$licenses/json-c-COPYING"
cp "$work/proj-$PROJ_VERSION/COPYING" "$licenses/PROJ-COPYING"
cp "$work/curl-$CURL_VERSION/COPYING" "$licenses/curl-COPYING"
for entry in "${LIBRARIES[@]}"; do
    read -r source version _ binary <<<"$entry"
    mkdir -p "$staged/share/licenses-debian/$binary"
    cp "$work/src/$source/debian/copyright" "$staged/share/licenses-debian/$binary/copyright"
    printf '%s\t%s\t%s\n' "$binary" "$source" "$version" >>"$staged/share/licenses-debian/LIBRARIES"
done
timed "total" $(( SECONDS - started ))
printf '%s\n' "${times[@]}" >"$staged/build-times.txt"
cp "$log" "$staged/build.log"
: >"$staged/.complete"
rm -rf "$prefix"
mv "$staged" "$prefix"
say "stage times:"
sed 's/^/build_gdal:   /' "$prefix/build-times.txt" >&2
say "done in $(( (SECONDS - started) / 60 )) min: $prefix"
echo "$prefix"
