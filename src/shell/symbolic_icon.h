#pragma once
// A template image (only its alpha counts) as a symbolic SVG icon, which the
// desktop recolours to suit its panel.
#include <string>

#include "core/rgba_bitmap.h"

namespace kv::shell {

// One path per alpha level, covering exactly the pixels of that level; the
// colour channels are dropped. A path is filled as one shape, so neighbouring
// pixels show no seams when the icon is scaled.
std::string symbolic_svg(const RgbaBitmap& image);

}  // namespace kv::shell
