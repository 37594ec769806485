// SPDX-License-Identifier: GPL-3.0-or-later
// The C voice-activity detector of libwebrtc-audio-processing 0.3. The library exports
// these functions, but Debian's -dev package ships no header for them, so they are
// declared here with the signatures of the library's own common_audio/vad/include/webrtc_vad.h.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
struct WebRtcVadInst;
typedef struct WebRtcVadInst VadInst;

VadInst* WebRtcVad_Create(void);
void WebRtcVad_Free(VadInst* handle);
int WebRtcVad_Init(VadInst* handle);
// mode: 0 (least aggressive) .. 3 (most aggressive about calling audio non-speech).
int WebRtcVad_set_mode(VadInst* handle, int mode);
// 1 voice, 0 no voice, -1 error. At 16 kHz a frame is 160, 320 or 480 samples.
int WebRtcVad_Process(VadInst* handle, int fs, const int16_t* audio_frame, size_t frame_length);
// What WebRtcVad_Process calls at 16 kHz on an initialised handle, before it folds every
// positive verdict into 1: 1 is speech heard in this piece, 2 + n a piece the detector
// still calls speech after the speech ended (its hangover, n pieces left), 0 no voice.
// Declared with the handle type, which is what the library's VadInstT* is behind it.
int WebRtcVad_CalcVad16khz(VadInst* handle, const int16_t* speech_frame, size_t frame_length);
}
