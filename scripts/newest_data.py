"""Picks the PROJ and GDAL data that vegidx installs beside itself.

vegidx points PROJ_DATA and GDAL_DATA at its own proj_data/ and gdal_data/,
for the whole process. Other libraries loaded in the same interpreter (the
rasterio and pyproj wheels carry their own, newer PROJ and GDAL) then read
those directories too, and a newer PROJ refuses an older proj.db layout. A
newer proj.db of the same major layout is read fine by an older PROJ, so the
newest one found is installed.

    newest_data.py proj-db SYSTEM_PROJ_DB
        prints the path of the proj.db to install: among the system's and those
        of importable pyproj and rasterio packages, the one with the highest
        DATABASE.LAYOUT.VERSION whose major version equals the system's.
    newest_data.py gdal-data SYSTEM_GDAL_DATADIR
        prints, one a line, the files of the importable rasterio's GDAL data
        directory that the system's lacks and that newer GDAL readers use
        (GRIB2 tables, schemas). The system's own files are kept as they are;
        other files (such as coordinate system lists a distribution may leave
        out for licence reasons) are not copied.

What was chosen, and why, goes to stderr. Run at configure time by
package/CMakeLists.txt with the build's Python.
"""
import importlib.util
import pathlib
import sqlite3
import sys

# Where the wheels keep their data, relative to the package directory.
PROJ_DB_IN_PACKAGES = {"pyproj": "proj_dir/share/proj/proj.db", "rasterio": "proj_data/proj.db"}
GDAL_DATA_IN_PACKAGES = {"rasterio": "gdal_data"}
GDAL_DATA_ADDED = ("grib2_*.csv", "*.schema.json", "*.xsd")


def package_directory(name):
    """The directory of an importable package, without importing it."""
    try:
        module_spec = importlib.util.find_spec(name)
    except (ImportError, ValueError):
        return None
    if module_spec is None or not module_spec.submodule_search_locations:
        return None
    return pathlib.Path(list(module_spec.submodule_search_locations)[0])


def packaged(locations):
    """(package name, path) of each location that exists in an importable package."""
    for name, relative in locations.items():
        directory = package_directory(name)
        if directory is not None and (directory / relative).exists():
            yield name, directory / relative


def metadata(proj_db):
    """proj.db's metadata table as a dict, or None when it cannot be read."""
    try:
        connection = sqlite3.connect(f"file:{proj_db}?mode=ro", uri=True)
        try:
            return dict(connection.execute("SELECT key, value FROM metadata"))
        finally:
            connection.close()
    except sqlite3.Error:
        return None


def version_tuple(text):
    return tuple(int(part) if part.isdigit() else 0 for part in str(text).split("."))


def layout(values):
    return (int(values["DATABASE.LAYOUT.VERSION.MAJOR"]),
            int(values["DATABASE.LAYOUT.VERSION.MINOR"]))


def newest_proj_db(system_proj_db):
    system = metadata(system_proj_db)
    if system is None:
        raise SystemExit(f"newest_data: cannot read {system_proj_db}")
    major = layout(system)[0]
    # Ties keep the earlier candidate, so the system's own file wins them.
    best = ("system", pathlib.Path(system_proj_db), system)
    for name, path in packaged(PROJ_DB_IN_PACKAGES):
        values = metadata(path)
        if values is None:
            print(f"newest_data: {path} is not a readable proj.db; ignored", file=sys.stderr)
            continue
        if layout(values)[0] != major:
            print(f"newest_data: {name}'s proj.db has layout {layout(values)}, which PROJ "
                  f"{system.get('PROJ.VERSION')} cannot read; ignored", file=sys.stderr)
            continue
        key = (layout(values), version_tuple(values.get("PROJ.VERSION", "")))
        if key > (layout(best[2]), version_tuple(best[2].get("PROJ.VERSION", ""))):
            best = (name, path, values)
    name, path, values = best
    print(f"newest_data: proj.db from {name} (PROJ {values.get('PROJ.VERSION')}, layout "
          f"{'.'.join(map(str, layout(values)))}, EPSG {values.get('EPSG.VERSION')})",
          file=sys.stderr)
    return path


def gdal_data_additions(system_datadir):
    system = pathlib.Path(system_datadir)
    present = {path.name for path in system.iterdir()}
    additions = []
    for name, directory in packaged(GDAL_DATA_IN_PACKAGES):
        extra = sorted(path for path in directory.iterdir()
                       if path.is_file() and path.name not in present
                       and any(path.match(pattern) for pattern in GDAL_DATA_ADDED))
        print(f"newest_data: {len(extra)} GDAL data files from {name}", file=sys.stderr)
        additions += extra
        present.update(path.name for path in extra)
    return additions


def main(argv):
    if len(argv) != 2 or argv[0] not in ("proj-db", "gdal-data"):
        print(__doc__, file=sys.stderr)
        return 2
    if argv[0] == "proj-db":
        print(newest_proj_db(argv[1]))
    else:
        print("\n".join(str(path) for path in gdal_data_additions(argv[1])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
