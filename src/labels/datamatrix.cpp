#include "labels/datamatrix.hpp"

#include <memory>
#include <vector>

#include <dmtx.h>

namespace zm::labels {
namespace {

constexpr int fnc1 = 0xE8;

struct EncodeDeleter {
  void operator()(DmtxEncode* e) const { dmtxEncodeDestroy(&e); }
};

}  // namespace

Result<Modules> dataMatrix(std::string_view text) {
  if (text.empty()) return Fail("пустой код для DataMatrix");
  std::unique_ptr<DmtxEncode, EncodeDeleter> enc(dmtxEncodeCreate());
  if (!enc) return Fail(Errorf("DataMatrix: {}", Error("кодировщик не создан")));
  // One pixel per module and no margin: the image is the module matrix.
  dmtxEncodeSetProp(enc.get(), DmtxPropScheme, DmtxSchemeAscii);
  dmtxEncodeSetProp(enc.get(), DmtxPropSizeRequest, DmtxSymbolSquareAuto);
  dmtxEncodeSetProp(enc.get(), DmtxPropModuleSize, 1);
  dmtxEncodeSetProp(enc.get(), DmtxPropMarginSize, 0);
  dmtxEncodeSetProp(enc.get(), DmtxPropFnc1, fnc1);
  std::vector<unsigned char> data(text.begin(), text.end());
  if (dmtxEncodeDataMatrix(enc.get(), static_cast<int>(data.size()), data.data()) != DmtxPass)
    return Fail(Errorf("DataMatrix: {}", Error("данные не помещаются в символ")));

  DmtxImage* img = enc->image;
  const int w = dmtxImageGetProp(img, DmtxPropWidth), h = dmtxImageGetProp(img, DmtxPropHeight);
  const int bpp = dmtxImageGetProp(img, DmtxPropBytesPerPixel);
  const int stride = dmtxImageGetProp(img, DmtxPropRowSizeBytes);
  // The pixel buffer holds rows top to bottom (the library's own accessors
  // count y from the bottom). A module is dark below half intensity.
  Modules m(h, std::vector<bool>(w));
  for (int y = 0; y < h; ++y) {
    const unsigned char* row = img->pxl + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      const unsigned char* p = row + x * bpp;
      const int sum16 = (p[0] + p[1] + p[2]) * 257;
      m[y][x] = sum16 < 3 * 32768;
    }
  }
  return m;
}

}  // namespace zm::labels
