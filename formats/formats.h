#pragma once
// The one list of formats with a codec, and the one call that installs it. Every program calls
// IERegisterFormats() once at start (the window, rgbchan, the test and benchmark programs, the fuzz
// targets); a load or save before it raises std::logic_error naming this call.
void IERegisterFormats();
