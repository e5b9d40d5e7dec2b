#pragma once
// Core code names the ground utilities of base/ without their namespace, as it did when they
// lived in the core.
#include "base/ascii.hpp"
#include "base/file_read.hpp"
#include "base/file_replace.hpp"
#include "base/log_escape.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace wallpaper_core {

using base::Error;
using base::fail;
using base::failf;
using base::Result;
using base::is_valid_utf8;
using base::kConfigFileCap;
using base::kImageFileCap;
using base::kSidecarFileCap;
using base::path_text_lossy;
using base::read_regular_file;
using base::Status;
using base::utf8_lossy;
using base::with_context;
namespace log = base::log;

}  // namespace wallpaper_core
