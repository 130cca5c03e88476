#include "kit/Editor.h"

namespace kz
{
void Editor::setNeonBackdrop (bool) {}
} // namespace kz
