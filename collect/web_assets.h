// The web view's page: the files of collect/web/, built into the program
// (the build turns them into web_assets.cc) so that it needs nothing
// installed beside it and fetches nothing at run time.
#ifndef RAVODUR_COLLECT_WEB_ASSETS_H_
#define RAVODUR_COLLECT_WEB_ASSETS_H_

#include <cstddef>

namespace ravodur::collect {

struct WebAsset {
  const char* path;  // "/app.js"; the page is "/index.html"
  const char* type;  // its Content-Type
  const unsigned char* data;
  size_t size;
};

extern const WebAsset kWebAssets[];
extern const size_t kWebAssetCount;

}  // namespace ravodur::collect

#endif  // RAVODUR_COLLECT_WEB_ASSETS_H_
