// The agreement gate's window: the agreement text with Agree and Quit, run modally before anything
// else of the program shows.
#pragma once

class QDialog;

namespace corvel::AgreementWindow {

// True when the user chose Agree; Quit and Escape answer false.
bool run();

// Brings the agreement that run() shows to the front (a second start of the program while it is
// asked); nothing when none is shown.
void raiseOpen();

// The window itself, not yet run (tests render it offscreen); the caller owns it.
QDialog* make();

} // namespace corvel::AgreementWindow
