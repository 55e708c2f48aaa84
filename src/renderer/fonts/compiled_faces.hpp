#pragma once
// The faces compiled into the program, looked up by the exact file name the font set uses for
// them (case included). They are embedded at build time from the files the setup step unpacks;
// sizes and digests are computed then, from those very bytes.

#include <cstdint>
#include <span>
#include <string_view>

namespace tovana::renderer {

struct CompiledFace {
  std::string_view file;  // the set's file name, the lookup key
  std::span<const std::uint8_t> bytes;
  std::uint32_t face_index;  // the face within the file (a collection may hold several)
  std::string_view sha256;   // 64 lower-case hexadecimal digits
};

// Every compiled-in face, in the order of the table of the font set.
std::span<const CompiledFace> compiled_faces();

// The face compiled in under exactly this file name, or null.
const CompiledFace* compiled_face(std::string_view file);

}  // namespace tovana::renderer
