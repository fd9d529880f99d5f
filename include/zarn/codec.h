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

/* Picture size from H.264/H.265 parameter sets (Annex B or a bare SPS). 0 or -1. */
ZARN_API int zarn_get_video_size(const uint8_t* parameter_sets, size_t size, int* width, int* height);

/* Video decoder for a host codec code; flags 0, threads: decoding threads. NULL on failure. */
ZARN_API struct zarn_video_decoder* zarn_video_decoder_create(const char* objid, int codec, int flags,
                                                              int threads);
/* Decodes slot 0 (and slot 2 configuration) of frame into slot 1 (an AVFrame owned by the frame). 0, a
 * negative AVERROR on failure, AVERROR(EAGAIN) when more input is needed. */
ZARN_API int zarn_video_decoder_decode(struct zarn_video_decoder* decoder, struct zarn_frame* frame);
/* Destroys *decoder and sets it to NULL (NULL allowed). */
ZARN_API void zarn_video_decoder_destroy(struct zarn_video_decoder** decoder);

/* Video encoder (codec ZARN_CODEC_H264 through libx264, ZARN_CODEC_MJPEG) for pictures of width x height
 * (height <= 0: keep the aspect of the input; width <= 0 likewise). NULL on failure. */
ZARN_API struct zarn_video_encoder* zarn_video_encoder_create(const char* objid, int codec, int fps,
                                                              int bitrate, int width, int height);
/* Encodes the picture of slot 1 (an AVFrame) and puts the coded data in slot 0. 0, or negative on failure. */
ZARN_API int zarn_video_encoder_encode(struct zarn_video_encoder* encoder, struct zarn_frame* frame);
ZARN_API void zarn_video_encoder_destroy(struct zarn_video_encoder** encoder);

/* Audio decoder for an FFmpeg codec id. NULL on failure. */
ZARN_API struct zarn_audio_decoder* zarn_audio_decoder_create(const char* objid, int av_codec_id,
                                                              int sample_rate, int channels, int bits);
/* Decodes slot 0 into slot 1. 0, negative on failure, AVERROR(EAGAIN) when more input is needed. */
ZARN_API int zarn_audio_decoder_decode(struct zarn_audio_decoder* decoder, struct zarn_frame* frame);
/* Samples per decoded frame (0 before the first). */
ZARN_API int zarn_audio_decoder_get_num_out_samples(struct zarn_audio_decoder* decoder);
ZARN_API void zarn_audio_decoder_destroy(struct zarn_audio_decoder** decoder);

/* AAC encoder. NULL on failure. */
ZARN_API struct zarn_audio_encoder* zarn_audio_encoder_create(const char* objid, int sample_rate,
                                                              int channels);
/* Encodes the samples of slot 1 into an AAC payload in slot 0. 0, negative, or AVERROR(EAGAIN) while
 * gathering. */
ZARN_API int zarn_audio_encoder_encode(struct zarn_audio_encoder* encoder, struct zarn_frame* frame);
ZARN_API void zarn_audio_encoder_destroy(struct zarn_audio_encoder** encoder);

/* AudioSpecificConfig from an ADTS header: a new block (freed with __zarn_free) or NULL. */
ZARN_API uint8_t* zarn_audio_create_extradata_from_adts_header(const uint8_t* data, size_t size,
                                                               size_t* config_size, int* sample_rate,
                                                               int* channels);
/* Writes a 7-byte ADTS header for a payload of payload_size bytes. 0 or -1. */
ZARN_API int zarn_audio_create_adts_header(uint8_t* out, const uint8_t* config, size_t config_size,
                                           size_t payload_size);
/* A ready silent AAC frame (new reference) or NULL. */
ZARN_API struct zarn_frame* zarn_audio_get_silent_frame(int sample_rate, int channels);

ZARN_END_DECLS

#endif
