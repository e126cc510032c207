#pragma once

namespace nax {

// The authority, its time services and the operators all speak Bucharest wall
// time. The process takes Europe/Bucharest as its local zone whatever the
// machine's, so every local date and time converts to the instant the authority
// means. Call before anything reads the clock. Throws when the zone's rules are
// not installed (Debian package tzdata).
void useRomanianTime();

}  // namespace nax
