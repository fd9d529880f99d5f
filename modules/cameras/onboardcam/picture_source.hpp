// The camera's side of a capture pass: a picture record read from the open camera, described over its packet
// and given its wall-clock time. What the loop does with it (encode, deliver) is up to the loop.
#pragma once

#include <sys/time.h>

#include "frame_clock.hpp"
#include "onboard_state.hpp"

namespace onboard {

// A picture ready for the encoder. The record goes back to the pool through give_back (or the frame
// destructor of the host frame that carries it).
struct CapturedPicture {
    PictureRecord* record = nullptr;
    timeval time{};  // wall-clock time of the picture
};

enum class PassResult {
    picture,  // `out` holds a picture
    retry,    // nothing this pass (no free record, a packet of another stream, a short picture)
    failed    // the camera failed; the loop ends
};

class PictureSource {
  public:
    // The state's input must be open and its pool made; both stay the state's.
    explicit PictureSource(onboard_camera_state& state);

    // One pass. Writes the pass's WARNING and ERROR lines (and the clock's) to the host log.
    PassResult next(CapturedPicture& out);

  private:
    onboard_camera_state& state_;
    AVRational time_base_{};
    FrameClock clock_;
};

}  // namespace onboard
