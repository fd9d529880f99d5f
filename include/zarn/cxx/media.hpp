// Owning handles over the host's media objects (header-only): its audio and video codecs, and a reference of
// a reference-counted object (a frame, a payload block, a discovery item) that is handed over with
// release(). std::unique_ptr with the matching host release function; nothing here is copyable.
#pragma once

#include <memory>

#include "zarn/ao2.h"
#include "zarn/codec.h"

namespace zarn::cxx {

struct AudioDecoderDestroy {
    void operator()(zarn_audio_decoder* d) const noexcept { zarn_audio_decoder_destroy(&d); }
};
using AudioDecoder = std::unique_ptr<zarn_audio_decoder, AudioDecoderDestroy>;

struct AudioEncoderDestroy {
    void operator()(zarn_audio_encoder* e) const noexcept { zarn_audio_encoder_destroy(&e); }
};
using AudioEncoder = std::unique_ptr<zarn_audio_encoder, AudioEncoderDestroy>;

struct VideoDecoderDestroy {
    void operator()(zarn_video_decoder* d) const noexcept { zarn_video_decoder_destroy(&d); }
};
using VideoDecoder = std::unique_ptr<zarn_video_decoder, VideoDecoderDestroy>;

struct VideoEncoderDestroy {
    void operator()(zarn_video_encoder* e) const noexcept { zarn_video_encoder_destroy(&e); }
};
using VideoEncoder = std::unique_ptr<zarn_video_encoder, VideoEncoderDestroy>;

struct Ao2Cleanup {
    void operator()(void* object) const noexcept { ao2_cleanup(object); }
};
// One reference of a reference-counted object, which release() hands over (to a frame slot, to a caller).
template <typename T>
using Ao2Owned = std::unique_ptr<T, Ao2Cleanup>;

}  // namespace zarn::cxx
