// Confinement of the file names clients give with G and P to the public or private folder.
//
// Thread: any (no state). Errors: none raised; a refused name comes back as false and a reason.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// The client's file name below AFolder (which ends with "/"): "\" separates folders; absolute
// names, drive letters, ".." parts and NUL bytes are refused, and so is a name whose real path
// (symbolic links followed, as far as they exist) leaves the folder. APath is AFolder + the name
// with "/" separators, also for a refused name (for the log). Returns false with the reason
// (English, for the log) in AWhy for a refused name.
bool ClientPath(const std::string& AFolder, std::string_view AName, std::string& APath,
                std::string& AWhy);

}  // namespace velmora
