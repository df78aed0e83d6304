#pragma once
// Key events that this process sends itself (typing, the paste shortcut, the modifiers it
// lets go of and presses again), so that the keyboard watch can tell them from the
// user's: a released hotkey that we press again must not read as the user's "up" and
// "down". The sender records each event before it sends it; the watch takes the first
// matching record for each event it sees and drops that event. A record that no watch
// takes (no tap runs) lapses after a while, so it can never hide a later key of the user.

#include <cstdint>

namespace vorn::keys::platform::synthetic {

// Called before the event is sent.
void expect(std::uint32_t keycode, bool pressed);

// True (and the record is used up) when the event is one that this process sent.
bool take(std::uint32_t keycode, bool pressed);

}  // namespace vorn::keys::platform::synthetic
