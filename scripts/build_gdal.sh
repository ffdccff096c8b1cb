#!/usr/bin/env bash
# Builds the curated GDAL that the vegidx wheel ships: GDAL 3.13 with only the
# raster drivers and libraries vegidx and its users need, and no GPL-licensed
# code. PROJ and curl are built here too, as static libraries linked into
# libgdal, because Debian's shared ones drag in GPL-licensed libraries: its
# PROJ links libtiff, which links libjbig; its curl links GSSAPI (Kerberos,
# whose com_err Debian lists as GPL-2), LDAP, RTMP and IDN. The curl built here
# speaks HTTP(S) only, through OpenSSL (Apache-2.0), for /vsicurl/ and /vsis3/.
#
# The sources come from Debian's source packages (GDAL and curl from sid, PROJ
# from bookworm), fetched through a private apt configuration so that the
# system's package lists stay untouched, and are checked against pinned
# SHA-256 sums.
#
# The result is installed into a prefix cached under $HOME, named after the
# tarballs' hashes and the build options, so that a machine builds it once:
#   ${VEGIDX_GDAL_CACHE:-~/.cache/vegidx-gdal}/<key>/
# A finished prefix holds the marker file .complete and is reused as it is. The
# build runs in a scratch directory beside it and is renamed into place only
# when complete, so an interrupted build never leaves a prefix that looks whole.
#
# Usage: scripts/build_gdal.sh            build if needed, print the prefix
#        scripts/build_gdal.sh --prefix   print the prefix only (no build)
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
# Compile jobs: one per core this process may use, unless set.
JOBS=${VEGIDX_GDAL_JOBS:-$(nproc)}

# Debian packages the build needs. libtiff and libgeotiff are deliberately not
# among them: Debian's libtiff links the GPL-licensed libjbig, so GDAL uses its
# own copies of both.
APT_PACKAGES=(build-essential cmake pkg-config xz-utils sqlite3 libsqlite3-dev zlib1g-dev
              libdeflate-dev libzstd-dev libpng-dev libjpeg-dev libopenjp2-7-dev
              libssl-dev)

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

# curl: HTTP and HTTPS through OpenSSL, nothing else; certificates where the
# bundled OpenSSL looks by default, unless SSL_CERT_FILE or GDAL's
# CURL_CA_BUNDLE says otherwise.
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
# Any change to the sources, the options or this recipe gives a new prefix.
key=$( { echo "$GDAL_SHA256 $PROJ_SHA256 $CURL_SHA256"
         printf '%s\n' "${PROJ_OPTIONS[@]}" "${CURL_OPTIONS[@]}" "${GDAL_OPTIONS[@]}"
         echo "recipe 1"; } | sha256sum | cut -c1-16)
prefix=$cache_root/gdal-$GDAL_VERSION-$key

if [ "${1:-}" = "--prefix" ]; then
    echo "$prefix"
    exit 0
fi
if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
fi

say() { echo "build_gdal: $*" >&2; }

mkdir -p "$cache_root"
# One build per key at a time; a second caller waits and then reuses it.
exec 9>"$cache_root/.lock-$key"
flock 9
if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
fi

apt_install_missing build_gdal "${APT_PACKAGES[@]}"

# --- sources --------------------------------------------------------------
sources=$cache_root/sources
verified() { [ -f "$sources/$1" ] && echo "$2  $sources/$1" | sha256sum --check --quiet - 2>/dev/null; }

if ! verified "$GDAL_TARBALL" "$GDAL_SHA256" || ! verified "$PROJ_TARBALL" "$PROJ_SHA256" ||
   ! verified "$CURL_TARBALL" "$CURL_SHA256"; then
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
    say "fetching the sources of GDAL $GDAL_VERSION, PROJ $PROJ_VERSION and curl $CURL_VERSION from Debian"
    apt-get "${apt_options[@]}" update -qq
    # Only the upstream tarballs are needed; Debian's packaging files are not
    # always on the mirror, so a failure to fetch them is tolerated and the
    # tarballs are checked against their pinned hashes instead.
    for package in "gdal/sid" "proj=$PROJ_VERSION-1" "curl=$CURL_VERSION-2"; do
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
fi

# --- build ----------------------------------------------------------------
work=$(mktemp -d "$cache_root/work-$key.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$cache_root/build-$key.log
: >"$log"
say "building GDAL $GDAL_VERSION, PROJ $PROJ_VERSION and curl $CURL_VERSION into $prefix"
say "this takes about 45 minutes on two cores, less on more (log: $log)"
started=$SECONDS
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
    if ! "$@" 2>&1 | tee -a "$log" | progress "$stage"; then
        say "failed: $*"
        tail -n 40 "$log" >&2
        exit 1
    fi
}

tar -xzf "$sources/$PROJ_TARBALL" -C "$work"
tar -xzf "$sources/$CURL_TARBALL" -C "$work"
tar -xJf "$sources/$GDAL_TARBALL" -C "$work"
gdal_src=$work/gdal-$GDAL_VERSION
# Two data files GDAL's build configures are not in Debian's repacked tarball;
# they hold coordinate system definitions for drivers this build leaves out.
for data_file in ogr/data/cubewerx_extra.wkt ogr/data/ecw_cs.wkt; do
    [ -e "$gdal_src/$data_file" ] || : >"$gdal_src/$data_file"
done

# PROJ and curl go into a private prefix: they are static, so only PROJ's data
# outlives the build.
deps=$work/deps
run "PROJ: configuring" cmake -S "$work/proj-$PROJ_VERSION" -B "$work/build-proj" -DCMAKE_INSTALL_PREFIX="$deps" \
    -DCMAKE_INSTALL_LIBDIR=lib "${PROJ_OPTIONS[@]}"
run "PROJ: compiling" cmake --build "$work/build-proj" -j "$JOBS"
run "PROJ: installing" cmake --install "$work/build-proj"
run "curl: configuring" cmake -S "$work/curl-$CURL_VERSION" -B "$work/build-curl" -DCMAKE_INSTALL_PREFIX="$deps" \
    -DCMAKE_INSTALL_LIBDIR=lib "${CURL_OPTIONS[@]}"
run "curl: compiling" cmake --build "$work/build-curl" -j "$JOBS"
run "curl: installing" cmake --install "$work/build-curl"

run "GDAL: configuring" cmake -S "$gdal_src" -B "$work/build-gdal" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_PREFIX_PATH="$deps" -DPROJ_DIR="$deps/lib/cmake/proj" -DCURL_DIR="$deps/lib/cmake/CURL" \
    "${GDAL_OPTIONS[@]}"
run "GDAL: compiling (most of the time)" cmake --build "$work/build-gdal" -j "$JOBS"
# Installed under a staging root, then moved to the final path in one rename.
stage=$work/stage
run "GDAL: installing" env DESTDIR="$stage" cmake --install "$work/build-gdal"
staged=$stage$prefix
mkdir -p "$staged/share/proj" "$staged/share/licenses"
cp -r "$deps/share/proj/." "$staged/share/proj/"
# The licence texts of what goes into libgdal: GDAL (MIT, as are the copies of
# libgeotiff and libertiff inside it), the copies of libtiff (its notice heads
# tiff.h), LERC and json-c inside it, PROJ and curl.
licenses=$staged/share/licenses
cp "$gdal_src/LICENSE.TXT" "$licenses/GDAL-LICENSE.TXT"
sed -n '1,/\*\//p' "$gdal_src/frmts/gtiff/libtiff/tiff.h" >"$licenses/libtiff-COPYRIGHT"
cp "$gdal_src/third_party/LercLib/LICENSE" "$licenses/LERC-LICENSE"
cp "$gdal_src/ogr/ogrsf_frmts/geojson/libjson/COPYING" "$licenses/json-c-COPYING"
cp "$work/proj-$PROJ_VERSION/COPYING" "$licenses/PROJ-COPYING"
cp "$work/curl-$CURL_VERSION/COPYING" "$licenses/curl-COPYING"
cp "$log" "$staged/build.log"
: >"$staged/.complete"
rm -rf "$prefix"
mv "$staged" "$prefix"
say "done in $(( (SECONDS - started) / 60 )) min: $prefix"
echo "$prefix"
