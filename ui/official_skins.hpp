#pragma once
// The official skins as the build embedded them: for "fluent" one entry per file of
// ui/skins/fluent at its path relative to that folder ("assets/app.js"), ended by an entry with
// a null path.
#include "ui/embedded_ui.hpp"

namespace tw_ui {

extern const EmbeddedFile fluent_skin_files[];

}  // namespace tw_ui
