/* The noise-removal library's C interface: create a state from a model archive, ask for the
 * frame length, clean one frame or a run of frames at a time, free the state. */
#ifndef VANTOR_DEEP_FILTER_H
#define VANTOR_DEEP_FILTER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DFState DFState;

/* model_path: UTF-8 path of the gzip-compressed tar archive. attenuation_limit_db: the most the
 * noise may be lowered (100 or more: no limit). log_level: "error" ... "trace", or NULL for no
 * logging. Returns NULL (with the reason on standard error) when the model cannot be used. */
DFState* df_create(const char* model_path, float attenuation_limit_db, const char* log_level);

/* Samples per frame (the model's hop size). */
uint64_t df_get_frame_length(DFState* state);

/* Cleans the next frame of one mono recording: reads frame-length samples from input, writes as
 * many to output (delayed by the model's latency). Returns the frame's local SNR estimate in dB. */
float df_process_frame(DFState* state, const float* input, float* output);

/* Frames the library cleans together: runs of frames that are a whole number of these are cleaned fastest. */
uint64_t df_get_block_length(DFState* state);

/* Cleans the next count frames: input and output hold count frames one after the other. The same as
 * count successive df_process_frame calls, but much faster for many frames at once. Returns the last
 * frame's local SNR estimate in dB; NaN when count is 0, or when processing failed, in which case all
 * count output frames are silent. */
float df_process_frames(DFState* state, const float* input, float* output, uint64_t count);

/* Releases the state; call exactly once per state. */
void df_free(DFState* state);

#ifdef __cplusplus
}
#endif

#endif
