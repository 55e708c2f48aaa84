#pragma once
// Comparing two frames by everything they show or hand on, apart from their revision and
// statistics, which the tests that use this check on their own.

#include "renderer/frame/frame.hpp"

#include <gtest/gtest.h>

namespace tovana::renderer::testing {

inline void expect_same_frame(const Frame& a, const Frame& b) {
  EXPECT_EQ(a->page, b->page);
  EXPECT_EQ(a->language, b->language);
  EXPECT_EQ(*a->dependencies, *b->dependencies);
  EXPECT_EQ(*a->diagnostics, *b->diagnostics);
  rasterizer::PreparedFrameBundle left = a.prepared(), right = b.prepared();
  left.frame.revision = right.frame.revision = 0;
  EXPECT_EQ(left.frame, right.frame);
  EXPECT_EQ(left.resources, right.resources);
  ASSERT_EQ(a.layers().size(), b.layers().size());
  for (std::size_t i = 0; i < a.layers().size(); ++i) {
    const LayerData& x = a.layers()[i].data();
    const LayerData& y = b.layers()[i].data();
    EXPECT_EQ(x.id, y.id);
    EXPECT_EQ(*x.dependencies, *y.dependencies);
    EXPECT_EQ(x.kind, y.kind);
    EXPECT_EQ(x.geometry, y.geometry);
    EXPECT_EQ(x.node->descriptor, y.node->descriptor);
    EXPECT_EQ(x.bounds, y.bounds);
    EXPECT_EQ(x.placement, y.placement);
    EXPECT_EQ(x.opacity, y.opacity);
    EXPECT_EQ(x.visible, y.visible);
  }
}

}  // namespace tovana::renderer::testing
