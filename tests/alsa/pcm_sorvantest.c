/* An ALSA output device for the tests: it accepts only the sample formats,
 * rates and channel counts listed in its configuration, consumes what is
 * written at once (or, paced, at the real rate, holding still while
 * paused), can record every byte written to a file, and can fail its open
 * with a given errno or its writes after a given number of frames.
 *
 *   pcm_type.sorvantest { lib "/path/to/libasound_module_pcm_sorvantest.so" }
 *   pcm.!default {
 *       type sorvantest
 *       formats [ S16_LE U8 ]     # ALSA format names
 *       rates [ 8000 22050 ]
 *       channels [ 2 ]
 *       open_error 13             # optional: open fails with -13
 *       fail_after 4096           # optional: writes fail after that many frames
 *       paced 1                   # optional: consume at the rate, not at once
 *       no_pause 1                # optional: refuse to pause
 *       stall_after 44100         # optional, paced: play no more after that many frames
 *       record "/tmp/x.pcm"       # optional: append every byte written there
 *       heard "/tmp/h.pcm"        # optional, paced: append every byte as it is played
 *       events "/tmp/e.txt"       # optional: a line "pause" or "resume" for each pause call
 *   }
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define MAX_LIST 32

typedef struct {
  snd_pcm_ioplug_t io;
  snd_pcm_uframes_t hw; /* frames written since prepare */
  long total;           /* frames written since open */
  long fail_after;      /* -1: never */
  int paced;
  int no_pause;
  long stall_after;     /* paced: -1, or the frames played before it takes nothing more */
  double played_all;    /* paced: frames played since open */
  int record_fd;        /* -1: no record */
  int heard_fd;         /* paced: -1, or where the frames go as the clock plays them */
  int events_fd;        /* -1, or where the pause calls are written */
  unsigned char *queue; /* paced: the frames written and not played yet */
  size_t queue_len, queue_size, frame_bytes;
  double heard;         /* frames of played already written to heard_fd */
  int running, paused;
  double played;        /* paced: frames played since prepare */
  double last;          /* paced: when played was brought up to date */
} test_pcm;

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* The frames the clock has played since the last look go to the heard
 * record; what is dropped unplayed never gets there. */
static void tp_hear(test_pcm *t) {
  size_t frames, bytes;
  if (t->heard_fd < 0 || !t->frame_bytes) return;
  frames = (size_t)t->played - (size_t)t->heard;
  bytes = frames * t->frame_bytes;
  if (bytes > t->queue_len) bytes = t->queue_len - t->queue_len % t->frame_bytes;
  if (!bytes) return;
  if (write(t->heard_fd, t->queue, bytes) != (ssize_t)bytes) return;
  memmove(t->queue, t->queue + bytes, t->queue_len - bytes);
  t->queue_len -= bytes;
  t->heard += (double)(bytes / t->frame_bytes);
}

/* The clock runs while the device plays and is not paused. */
static void tp_advance(test_pcm *t) {
  const double now = now_seconds();
  if (t->running && !t->paused) {
    double step = (now - t->last) * t->io.rate;
    if (t->stall_after >= 0 && t->played_all + step > (double)t->stall_after)
      step = (double)t->stall_after - t->played_all;
    if (step > 0) {
      t->played += step;
      t->played_all += step;
    }
  }
  t->last = now;
  tp_hear(t);
}

static int tp_start(snd_pcm_ioplug_t *io) {
  test_pcm *t = io->private_data;
  tp_advance(t);
  t->running = 1;
  return 0;
}

static int tp_stop(snd_pcm_ioplug_t *io) {
  test_pcm *t = io->private_data;
  tp_advance(t);
  t->running = 0;
  return 0;
}

static int tp_pause(snd_pcm_ioplug_t *io, int enable) {
  test_pcm *t = io->private_data;
  if (t->no_pause) return -ENOSYS;
  tp_advance(t);
  t->paused = enable;
  if (t->events_fd >= 0 && write(t->events_fd, enable ? "pause\n" : "resume\n", enable ? 6 : 7) < 0) return -EIO;
  return 0;
}

static snd_pcm_sframes_t tp_pointer(snd_pcm_ioplug_t *io) {
  test_pcm *t = io->private_data;
  snd_pcm_uframes_t done = t->hw;
  if (t->paced) {
    tp_advance(t);
    /* Everything written has been played: an underrun, as a card reports
     * it. (Said as a position, a whole buffer played between two looks
     * would be no move at all, and the buffer would stay full for ever.) */
    if (t->running && !t->paused && t->played >= (double)t->hw) return -EPIPE;
    if (t->played < (double)t->hw) done = (snd_pcm_uframes_t)t->played;
    /* The writer polls a descriptor that is always ready: without a pause
     * here its wait for room would spin. */
    usleep(1000);
  }
  return (snd_pcm_sframes_t)(done % io->buffer_size);
}

static snd_pcm_sframes_t tp_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                     snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  test_pcm *t = io->private_data;
  if (t->fail_after >= 0 && t->total >= t->fail_after) return -EIO;
  /* A whole buffer at once would leave the pointer where it was. */
  if (size >= io->buffer_size) size = io->buffer_size - 1;
  if (t->record_fd >= 0 || t->heard_fd >= 0) {
    const size_t frame = areas[0].step / 8;
    const char *from = (const char *)areas[0].addr + areas[0].first / 8 + offset * frame;
    if (t->record_fd >= 0 && write(t->record_fd, from, size * frame) != (ssize_t)(size * frame)) return -EIO;
    if (t->heard_fd >= 0) {
      const size_t need = t->queue_len + size * frame;
      if (need > t->queue_size) {
        unsigned char *q = realloc(t->queue, need);
        if (!q) return -ENOMEM;
        t->queue = q;
        t->queue_size = need;
      }
      memcpy(t->queue + t->queue_len, from, size * frame);
      t->queue_len = need;
      t->frame_bytes = frame;
    }
  }
  t->hw += size;
  t->total += (long)size;
  return (snd_pcm_sframes_t)size;
}

static int tp_prepare(snd_pcm_ioplug_t *io) {
  test_pcm *t = io->private_data;
  t->hw = 0;
  t->played = 0;
  t->running = t->paused = 0;
  /* Written and not played: never heard. */
  t->queue_len = 0;
  t->heard = 0;
  return 0;
}

static int tp_close(snd_pcm_ioplug_t *io) {
  test_pcm *t = io->private_data;
  close(io->poll_fd);
  if (t->record_fd >= 0) close(t->record_fd);
  if (t->heard_fd >= 0) close(t->heard_fd);
  if (t->events_fd >= 0) close(t->events_fd);
  free(t->queue);
  free(t);
  return 0;
}

static const snd_pcm_ioplug_callback_t callbacks = {
    .start = tp_start,
    .stop = tp_stop,
    .pointer = tp_pointer,
    .transfer = tp_transfer,
    .prepare = tp_prepare,
    .pause = tp_pause,
    .close = tp_close,
};

static int read_list(snd_config_t *n, unsigned int *list, int *count, int formats) {
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, n) {
    snd_config_t *e = snd_config_iterator_entry(i);
    if (*count >= MAX_LIST) return -EINVAL;
    if (formats) {
      const char *s;
      snd_pcm_format_t f;
      if (snd_config_get_string(e, &s) < 0) return -EINVAL;
      f = snd_pcm_format_value(s);
      if (f == SND_PCM_FORMAT_UNKNOWN) return -EINVAL;
      list[(*count)++] = (unsigned int)f;
    } else {
      long v;
      if (snd_config_get_integer(e, &v) < 0 || v <= 0) return -EINVAL;
      list[(*count)++] = (unsigned int)v;
    }
  }
  return 0;
}

SND_PCM_PLUGIN_DEFINE_FUNC(sorvantest) {
  snd_config_iterator_t i, next;
  unsigned int formats[MAX_LIST], rates[MAX_LIST], chans[MAX_LIST];
  int nformats = 0, nrates = 0, nchans = 0, err;
  long open_error = 0, fail_after = -1, paced = 0, no_pause = 0, stall_after = -1;
  const char *record = NULL, *heard = NULL, *events = NULL;
  static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
  test_pcm *t;
  (void)root;

  snd_config_for_each(i, next, conf) {
    snd_config_t *n = snd_config_iterator_entry(i);
    const char *id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint")) continue;
    if (!strcmp(id, "formats")) err = read_list(n, formats, &nformats, 1);
    else if (!strcmp(id, "rates")) err = read_list(n, rates, &nrates, 0);
    else if (!strcmp(id, "channels")) err = read_list(n, chans, &nchans, 0);
    else if (!strcmp(id, "open_error")) err = snd_config_get_integer(n, &open_error);
    else if (!strcmp(id, "fail_after")) err = snd_config_get_integer(n, &fail_after);
    else if (!strcmp(id, "paced")) err = snd_config_get_integer(n, &paced);
    else if (!strcmp(id, "no_pause")) err = snd_config_get_integer(n, &no_pause);
    else if (!strcmp(id, "stall_after")) err = snd_config_get_integer(n, &stall_after);
    else if (!strcmp(id, "record")) err = snd_config_get_string(n, &record);
    else if (!strcmp(id, "heard")) err = snd_config_get_string(n, &heard);
    else if (!strcmp(id, "events")) err = snd_config_get_string(n, &events);
    else err = -EINVAL;
    if (err < 0) return -EINVAL;
  }
  if (open_error) return (int)-open_error;
  if (!nformats || !nrates || !nchans) return -EINVAL;

  t = calloc(1, sizeof *t);
  if (!t) return -ENOMEM;
  t->fail_after = fail_after;
  t->paced = paced != 0;
  t->no_pause = no_pause != 0;
  t->stall_after = stall_after;
  t->record_fd = -1;
  t->heard_fd = -1;
  t->events_fd = events ? open(events, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
  if (heard) {
    t->heard_fd = open(heard, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (t->heard_fd < 0) {
      free(t);
      return -errno;
    }
  }
  if (record) {
    t->record_fd = open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (t->record_fd < 0) {
      const int e = errno;
      if (t->heard_fd >= 0) close(t->heard_fd);
      free(t);
      return -e;
    }
  }
  t->io.version = SND_PCM_IOPLUG_VERSION;
  t->io.name = "sorvan test device";
  t->io.callback = &callbacks;
  t->io.private_data = t;
  /* Always writable: the device never makes a writer wait. */
  t->io.poll_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  t->io.poll_events = POLLOUT;
  err = snd_pcm_ioplug_create(&t->io, name, stream, mode);
  if (err < 0) {
    close(t->io.poll_fd);
    if (t->record_fd >= 0) close(t->record_fd);
    if (t->heard_fd >= 0) close(t->heard_fd);
    free(t);
    return err;
  }
  if ((err = snd_pcm_ioplug_set_param_list(&t->io, SND_PCM_IOPLUG_HW_ACCESS, 2, access)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(&t->io, SND_PCM_IOPLUG_HW_FORMAT, (unsigned)nformats, formats)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(&t->io, SND_PCM_IOPLUG_HW_CHANNELS, (unsigned)nchans, chans)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(&t->io, SND_PCM_IOPLUG_HW_RATE, (unsigned)nrates, rates)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&t->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 64 * 1024)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&t->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 4 * 1024 * 1024)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&t->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0) {
    snd_pcm_ioplug_delete(&t->io);
    return err;
  }
  *pcmp = t->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(sorvantest);
