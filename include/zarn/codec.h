/* Video and audio codecs of the host, and stream-format helpers. */
#ifndef ZARN_CODEC_H
#define ZARN_CODEC_H

#include "common.h"
#include "frame.h"

ZARN_BEGIN_DECLS

struct zarn_video_decoder;
struct zarn_video_encoder;
struct zarn_audio_decoder;
struct zarn_audio_encoder;

/* Picture size (cropping applied) from the first H.264 or H.265 SPS found in parameter_sets (borrowed):
 * Annex B units, avcC/hvcC configuration records, or a bare SPS. 0 with *width and *height set, or -1 (no
 * SPS, a broken or truncated one; the outputs are then untouched). Never reads outside [parameter_sets,
 * +size). */
ZARN_API int zarn_get_video_size(const uint8_t* parameter_sets, size_t size, int* width, int* height);

/* Video decoder for a host codec code (H.264, H.265, MJPEG); objid borrowed (copied, logs only); flags 0;
 * threads: decoding threads (<= 0: one). NULL on failure. One decoder serves one device's thread. */
ZARN_API struct zarn_video_decoder* zarn_video_decoder_create(const char* objid, int codec, int flags,
                                                              int threads);
/* Decodes slot 0 of frame (Annex B access unit, or a JPEG), with the parameter sets of slot 2 when given
 * (H.264/H.265), into slot 1: a new AVFrame owned by the frame (mode ZARN_FRAME_DATA_AVFRAME). 0, a negative
 * AVERROR on failure, AVERROR(EAGAIN) when more input is needed before a picture comes out. */
ZARN_API int zarn_video_decoder_decode(struct zarn_video_decoder* decoder, struct zarn_frame* frame);
/* Destroys *decoder and sets it to NULL (NULL allowed). */
ZARN_API void zarn_video_decoder_destroy(struct zarn_video_decoder** decoder);

/* Video encoder (codec ZARN_CODEC_H264 through libx264, ZARN_CODEC_MJPEG) making pictures of width x height
 * (height <= 0: from width and the aspect of the first input; width <= 0 likewise; both <= 0: the input's
 * size). fps: frames per second (<= 0: 25); bitrate: bits per second of the H.264 stream (<= 0: libx264's
 * default); MJPEG pictures are coded at a fixed quality (bitrate ignored). objid borrowed (copied, logs
 * only). NULL on failure. One encoder serves one device's thread. */
ZARN_API struct zarn_video_encoder* zarn_video_encoder_create(const char* objid, int codec, int fps,
                                                              int bitrate, int width, int height);
/* Encodes the picture of slot 1 (an AVFrame in any mode; borrowed for the call only: the encoder keeps no
 * pointer into it) and, when the encoder gives out coded data, puts it in slot 0 (a heap block, mode
 * ZARN_FRAME_DATA_HEAP) with the frame's codec and key flag set. The frame's time is left as it is (the
 * encoder numbers pictures itself). 0 when the picture was taken (slot 0 may still be empty), or a negative
 * AVERROR on failure. */
ZARN_API int zarn_video_encoder_encode(struct zarn_video_encoder* encoder, struct zarn_frame* frame);
/* Destroys *encoder and sets it to NULL (NULL allowed). */
ZARN_API void zarn_video_encoder_destroy(struct zarn_video_encoder** encoder);

/* Audio decoder for an FFmpeg codec id (enum AVCodecID). sample_rate, channels: the stream's (<= 0:
 * unknown; G.711 and G.726 then decode as 8000 Hz mono, G.722 as 16000 Hz mono); bits: bits per coded sample
 * for codecs that need it (1..32, e.g. G.726), other values (such as 128) are ignored. objid borrowed
 * (copied). NULL on failure. */
ZARN_API struct zarn_audio_decoder* zarn_audio_decoder_create(const char* objid, int av_codec_id,
                                                              int sample_rate, int channels, int bits);
/* Decodes slot 0 (with slot 2 as codec configuration on the first call, when given) into slot 1: a new
 * AVFrame owned by the frame (mode ZARN_FRAME_DATA_AVFRAME). 0, a negative AVERROR on failure,
 * AVERROR(EAGAIN) when more input is needed. */
ZARN_API int zarn_audio_decoder_decode(struct zarn_audio_decoder* decoder, struct zarn_frame* frame);
/* Samples per channel of the last decoded frame (0 before the first). */
ZARN_API int zarn_audio_decoder_get_num_out_samples(struct zarn_audio_decoder* decoder);
/* Destroys *decoder and sets it to NULL (NULL allowed). */
ZARN_API void zarn_audio_decoder_destroy(struct zarn_audio_decoder** decoder);

/* AAC-LC encoder for sample_rate and channels (1..8, not 7). 0 for either: taken from the first samples given
 * (an MPEG-TS stream without stream information reports 0 Hz and 0 channels). objid borrowed (copied). NULL
 * on failure. */
ZARN_API struct zarn_audio_encoder* zarn_audio_encoder_create(const char* objid, int sample_rate,
                                                              int channels);
/* Takes the samples of slot 1 (an AVFrame in any format, rate and layout; borrowed for the call) and gathers
 * them into AAC frames of 1024 samples. When at least one AAC frame comes out: 0, with slot 0 = the ADTS-
 * framed AAC frames (a heap block), slot 2 = the AudioSpecificConfig (a heap block) and codec ZARN_CODEC_AAC.
 * AVERROR(EAGAIN) while gathering (slots untouched), another negative AVERROR on failure. The frame's time is
 * the caller's: it stays as it is. */
ZARN_API int zarn_audio_encoder_encode(struct zarn_audio_encoder* encoder, struct zarn_frame* frame);
/* Destroys *encoder and sets it to NULL (NULL allowed). */
ZARN_API void zarn_audio_encoder_destroy(struct zarn_audio_encoder** encoder);

/* AudioSpecificConfig (2 bytes) from the ADTS header at the start of data (borrowed, size bytes): a new block
 * (free it with __zarn_free) with *config_size, *sample_rate and *channels set (each out pointer may be NULL;
 * channels 0 when the header leaves the layout to the payload), or NULL when data holds no valid ADTS header.
 */
ZARN_API uint8_t* zarn_audio_create_extradata_from_adts_header(const uint8_t* data, size_t size,
                                                               size_t* config_size, int* sample_rate,
                                                               int* channels);
/* Writes a 7-byte ADTS header (no CRC) into out for a raw AAC payload of payload_size bytes described by the
 * AudioSpecificConfig config (borrowed, config_size bytes). 0, or -1 for a config ADTS cannot carry or a
 * payload over 8184 bytes (the header's 13-bit frame length); out is then untouched. */
ZARN_API int zarn_audio_create_adts_header(uint8_t* out, const uint8_t* config, size_t config_size,
                                           size_t payload_size);
/* A new silent AAC frame of 1024 samples (kind audio, codec AAC, slot 0 ADTS-framed, slot 2 its
 * AudioSpecificConfig) with one reference, or NULL for an unsupported rate or channel count. Every call gives
 * a frame of its own. */
ZARN_API struct zarn_frame* zarn_audio_get_silent_frame(int sample_rate, int channels);

ZARN_END_DECLS

#endif
