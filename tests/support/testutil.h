// Helpers for the test suites: run a program with given arguments and standard input, keep
// files in a temporary folder, and encode or decode JPEG data with the codec directly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The JPEG segment and Exif helpers (with_frame_size among them) come with it.
#include "jpegbytes.h"

struct jpeg_decompress_struct;

namespace pixtest {

struct RunResult {
  int status = -1;       // exit status, or 128 + signal number when the program was killed
  std::string out;       // standard output, as bytes
  std::string err;       // standard error
  long peak_rss_kb = 0;  // the program's peak resident memory, in kilobytes (see Process)
};

// Runs argv[0] (a path) with the arguments that follow, feeding `input` on standard input.

RunResult run(const std::vector<std::string> &argv, const std::string &input = "");

// Processor time, user and system, of the child processes waited for so far: the difference
// across a run is what that run cost, whatever else the machine is doing.
double children_cpu_seconds();

// Whether this suite is built with the address or the thread sanitizer, whose shadow memory
// and allocator change what a run costs (they reserve terabytes of address space, and hold
// freed memory back for a while), so that peak memory is measured without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A folder that exists for the lifetime of the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
};

// A program started as run() starts it, going on while the caller works (to signal it, or to
// run two at once); wait() collects what run() returns. The destructor kills one not waited for.
class Process {
 public:
  // measured: through measured_spawn, so that peak_rss_kb is the program's own and not this
  // process's (the default leaves pid() the program's, for the tests that signal it).
  explicit Process(const std::vector<std::string> &argv, const std::string &input = "",
                   bool measured = false);
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;
  int pid() const { return pid_; }
  RunResult wait();

 private:
  TempDir io_;
  bool measured_;
  int pid_ = -1;
};

// A small tmpfs over a new folder for the object's lifetime, for cases of a full disk. Mounting
// needs root: mounted() tells whether it worked.
class TmpfsMount {
 public:
  explicit TmpfsMount(const std::string &size);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount &) = delete;
  TmpfsMount &operator=(const TmpfsMount &) = delete;
  bool mounted() const { return mounted_; }
  std::string path(const std::string &name) const { return dir_.path("m/" + name); }
  std::string dir() const { return dir_.path("m"); }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

// The names in a folder, without "." and "..", sorted.
std::vector<std::string> dir_entries(const std::string &dir);

// A file's extended attributes (ACLs included), name to value.
std::map<std::string, std::string> xattrs(const std::string &path);

void write_file(const std::string &path, const std::string &bytes);
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);

// Builds the locale `name` (as "en_US.UTF-8") from the system's locale sources into the
// folder dir, for programs run with LOCPATH=dir LC_ALL=name; false where localedef cannot.
bool make_locale(const std::string &dir, const std::string &source, const std::string &charmap,
                 const std::string &name);

// Little-endian and big-endian byte builders for hand-made headers.
void put_le16(std::string &s, unsigned v);
void put_le32(std::string &s, uint32_t v);
void put_be16(std::string &s, unsigned v);

struct Image {
  int width = 0, height = 0, components = 0;
  std::vector<uint8_t> pixels;  // rows top first, components interleaved
};

constexpr int kCodecColors = 0;  // the codec's choice of output for the JPEG's colour space
constexpr int kJpegColors = -1;  // the JPEG's own colour space, untransformed

// How to decode a JPEG; the defaults are the codec's own.
struct DecodeOptions {
  unsigned scale_num = 1, scale_denom = 1;
  int out_color_space = kCodecColors;  // or a JCS_* value
  int dct_method = 0;                  // a J_DCT_METHOD value; 0 is the accurate integer one
  bool fancy_upsampling = true;
};

// Decodes a JPEG held in memory. On a codec error returns false and sets *error to its text.
bool decode_jpeg(const std::string &jpeg, Image *image, std::string *error = nullptr,
                 const DecodeOptions &options = {});
// The same, throwing std::runtime_error with the codec's text on an error.
Image decode_jpeg(const std::string &jpeg, const DecodeOptions &options = {});

// Reads a JPEG's header, calls read with the decompressor, then finishes. On a codec error
// returns false and sets *error; read must keep what it makes in objects it was given, since
// an error leaves it without unwinding.
bool read_jpeg(const std::string &jpeg, const std::function<void(jpeg_decompress_struct *)> &read,
               std::string *error = nullptr);

struct EncodeOptions {
  int quality = 90;
  int color_space = 0;  // JCS_* value of the JPEG; 0: the codec's choice for the input
  bool progressive = false;
  // (h, v) per component, from the first; components not named keep the codec's factors.
  std::vector<std::pair<int, int>> sampling;
  int restart_interval = 0;
  std::vector<std::string> comments;  // COM segments written after the header
};
// Encodes an image to JPEG in memory: one component is grey, two of no known colour space,
// three RGB and four CMYK. Throws
// std::runtime_error with the codec's text on an error.
std::string encode_jpeg(const Image &image, const EncodeOptions &options = {});

// A JPEG of under a kilobyte that declares width x height: a 16x16 colour picture's tables
// and first scan header (4:2:0 when subsampled, else 4:4:4) under a rewritten frame size, then
// EOI. A decoder fills the missing data in with a warning; only the declared size is large.
std::string declared_size_jpeg(unsigned width, unsigned height, bool progressive, bool subsampled);

// A progressive grey JPEG of width x height holding `scans` scans without data: the DC scan,
// then AC scans that each still cost the decoder a pass over every block.
std::string scan_flood_jpeg(unsigned width, unsigned height, int scans);

// A smooth, photo-like test image: gradients with some detail.
Image make_test_image(int width, int height, int components, uint32_t seed = 1);

// Peak signal-to-noise ratio in dB between two images of the same shape (inf when equal).
double psnr(const Image &a, const Image &b);

// Every transform of pixturn as its switches, none included (a crop inside a 72x72 image).
const std::vector<std::vector<std::string>> &turn_transforms();

}  // namespace pixtest
