// The plan: whether bands of a file qualify for decoding here, and the layout that decodes them.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gdal_priv.h>

#include "engine/tiff/layout.h"

namespace vegidx::tiff {

// Fills `layout` from GDAL's view of the file; the reason it does not
// qualify, or "".
std::string describe(GDALDataset& dataset, const std::string& path, const std::vector<int>& bands,
                     int fd, Layout& layout);

// Whether the file GDAL has open is the one `fd` was opened on: another
// descriptor of this process is open on the same file (device and inode).
// A file renamed over the path after GDAL opened it is another file, and
// GDAL goes on reading the one it opened. Scanning the process's own
// descriptors needs no help from GDAL, which does not share its handle.
bool open_elsewhere(int fd, const struct stat& ours);

}  // namespace vegidx::tiff
