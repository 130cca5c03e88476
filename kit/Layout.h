#pragma once

namespace kz::layout
{
// The control panel's fixed geometry, shared by its layout and its painting: the logo's column on
// the left, the title strip above the grid and the width of one grid column.
constexpr int kLeftColumn = 190;
constexpr int kHeaderHeight = 48;
constexpr int kCellWidth = 104;
} // namespace kz::layout
