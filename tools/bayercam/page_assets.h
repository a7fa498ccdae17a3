// The served page: the files of tools/bayercam/page/, built into the binary.
#pragma once

#include <string>
#include <vector>

namespace tools {

struct PageAsset {
    std::string name;  // file name: "index.html", "app.js", ...
    std::string type;  // Content-Type
    std::string content;
};

const std::vector<PageAsset>& PageAssets();

}  // namespace tools
