/*
 * Builds the cleaner's page layout from the page view, turning each bubble outline into a polygon
 * and each text region into a layout text with its bounds and sound-effect mark.
 */
#include "pipeline/stages/cleaning/clean_layout.hpp"

namespace tovana::pipeline::stages::service::clean {

::tovana::page::PageLayout layout_of(const page::PageView& view) {
  ::tovana::page::PageLayout layout;
  layout.bubbles.reserve(view.bubbles.size());
  for (const auto& outline : view.bubbles)
    layout.bubbles.push_back(::tovana::page::Polygon{outline});
  layout.texts.reserve(view.texts.size());
  for (const page::ViewText& text : view.texts) {
    ::tovana::page::LayoutText t;
    // A bubble index past the bubble list is not copied, so the text keeps its default bubble.
    if (text.bubble && *text.bubble < layout.bubbles.size()) t.bubble = *text.bubble;
    t.area = text.bounds;
    t.sfx = text.sfx;
    layout.texts.push_back(t);
  }
  return layout;
}

}  // namespace tovana::pipeline::stages::service::clean
