// The main window's widgets and their places (window_layout.cpp).
#pragma once

namespace zolt {

struct Widgets;

// Builds every widget of the window into w, laid out; binds nothing.
void lay_out_window(Widgets& w);

}  // namespace zolt
