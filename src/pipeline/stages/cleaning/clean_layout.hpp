#pragma once
// The lettering plan the cleaner judges a page's regions by, read from the page view: its bubble
// outlines, and one text per text region with the bubble it sits in and its sound-effect mark.
#include "page/types.hpp"
#include "pipeline/stages/translation/page_view.hpp"

namespace tovana::pipeline::stages::service::clean {

::tovana::page::PageLayout layout_of(const page::PageView& view);

}  // namespace tovana::pipeline::stages::service::clean
