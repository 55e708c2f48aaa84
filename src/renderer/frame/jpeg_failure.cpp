#include "renderer/frame/jpeg_failure.hpp"

namespace tovana::renderer::images {
namespace {

[[noreturn]] void jump_back(j_common_ptr info) {
  // The manager is the failure's first member, so its address is the failure's.
  auto* failure = reinterpret_cast<JpegFailure*>(info->err);
  failure->manager.format_message(info, failure->message);
  std::longjmp(failure->jump, 1);
}

}  // namespace

jpeg_error_mgr* jpeg_errors(JpegFailure& failure) {
  jpeg_error_mgr* manager = jpeg_std_error(&failure.manager);
  manager->error_exit = jump_back;
  return manager;
}

}  // namespace tovana::renderer::images
