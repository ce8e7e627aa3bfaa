// The agreement gate's window: the agreement text with Agree and Quit, run modally before anything
// else of the program shows.
#pragma once

class QDialog;

namespace corvel::AgreementWindow {

// True when the user chose Agree; Quit and Escape answer false.
bool run();

// The window itself, not yet run (tests render it offscreen); the caller owns it.
QDialog* make();

} // namespace corvel::AgreementWindow
