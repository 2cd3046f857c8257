// Test helpers: process running, temporary folders, and JPEG coding through the codec.
#include "testutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <jpeglib.h>

#include "jpegbytes.h"

// Runs programs with their standard streams kept as files, and makes, reads and compares JPEG
// images in memory. Process starts a child on files in its own TempDir, and wait() reads them
// back; run() does both in one call through measured_spawn. The JPEG functions leave libjpeg on an
// error by longjmp, with the text held in JmpErr. The builders of odd JPEGs encode a 16x16
// make_test_image, then keep its header under another frame size.
extern char **environ;

namespace pixtest {

namespace {

// pub must stay the first member: jmp_error_exit gets a pointer to it and casts that back to the
// whole struct.
struct JmpErr {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg does not expect error_exit to return. The text is formatted before the jump because the
// setjmp branches report it.
void jmp_error_exit(j_common_ptr cinfo) {
  auto *err = reinterpret_cast<JmpErr *>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  longjmp(err->jump, 1);
}

void quiet_output(j_common_ptr) {}

// The environment the programs run in: the caller's, less PIX_THREADS, which changes pixpack's
// output (a restart interval at each strip) and so every expected byte; a test that wants it
// sets it through /usr/bin/env.
std::vector<char *> program_environment() {
  std::vector<char *> env;
  for (char **e = environ; *e != nullptr; e++)
    if (std::strncmp(*e, "PIX_THREADS=", 12) != 0) env.push_back(*e);
  env.push_back(nullptr);
  return env;
}

}  // namespace

Process::Process(const std::vector<std::string> &argv, const std::string &input, bool measured)
    : measured_(measured) {
  const std::string in_path = io_.path("stdin"), out_path = io_.path("stdout"),
                    err_path = io_.path("stderr");
  // Checked here because a measured start launches measured_spawn, which would succeed and report
  // a missing program merely as status 127.
  if (access(argv[0].c_str(), X_OK) != 0) throw std::runtime_error("cannot start " + argv[0]);
  // The whole input is on disk before the start and output goes to files, so neither side can
  // block on a full pipe.
  write_file(in_path, input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<std::string> full;
  if (measured_) full = {MEASURED_SPAWN_PATH, io_.path("peak")};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char *> args;
  // These pointers reach into full, which must stay unchanged until the spawn.
  for (const auto &a : full) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  std::vector<char *> env = program_environment();
  const int started = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) throw std::runtime_error("cannot start " + argv[0]);
  pid_ = pid;
}

// Runs before io_ is destroyed, so the child is reaped before its files go. Killing measured_spawn
// also ends its program, through the parent-death signal.
Process::~Process() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

RunResult Process::wait() {
  RunResult result;
  int wstatus = 0;
  struct rusage usage {};
  wait4(pid_, &wstatus, 0, &usage);
  // Stops the destructor from signalling a pid that has been reaped and may belong to another
  // process.
  pid_ = -1;
  result.peak_rss_kb = usage.ru_maxrss;
  // measured_spawn's own usage is replaced by the figure it wrote; with no such file read_file
  // gives an empty string and this becomes 0.
  if (measured_) result.peak_rss_kb = std::atol(read_file(io_.path("peak")).c_str());
  // A kill by signal 9 becomes 137. measured_spawn raises its program's signal on itself, so the
  // mapping holds for both kinds of start.
  if (WIFEXITED(wstatus))
    result.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    result.status = 128 + WTERMSIG(wstatus);
  result.out = read_file(io_.path("stdout"));
  result.err = read_file(io_.path("stderr"));
  return result;
}

RunResult run(const std::vector<std::string> &argv, const std::string &input) {
  return Process(argv, input, true).wait();
}

TmpfsMount::TmpfsMount(const std::string &size) {
  const std::string dir = this->dir();
  if (mkdir(dir.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + dir);
  const std::string options = "size=" + size;
  // Without root the mount is not tried; a failed mount leaves the plain folder in place and
  // mounted() false, while a failed mkdir throws.
  mounted_ = geteuid() == 0 && mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

TmpfsMount::~TmpfsMount() {
  // Detaching works even while files are open there, and comes before dir_ removes the folder.
  if (mounted_) umount2(dir().c_str(), MNT_DETACH);
}

std::vector<std::string> dir_entries(const std::string &dir) {
  std::vector<std::string> names;
  // A folder that cannot be opened gives an empty list, as an empty one does.
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, std::string> xattrs(const std::string &path) {
  std::map<std::string, std::string> values;
  // Linux caps both the name list and a value at 64 KiB, so these buffers hold any result.
  std::vector<char> names(65536);
  const ssize_t len = listxattr(path.c_str(), names.data(), names.size());
  for (const char *p = names.data(); len > 0 && p < names.data() + len; p += strlen(p) + 1) {
    std::vector<char> value(65536);
    const ssize_t n = getxattr(path.c_str(), p, value.data(), value.size());
    // An attribute whose value cannot be read is still listed, with an empty value.
    values[p] = std::string(value.data(), n > 0 ? static_cast<size_t>(n) : 0);
  }
  return values;
}

TempDir::TempDir() {
  const char *base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/pixtest.XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, NUL-terminated buffer.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = buf.data();
}

TempDir::~TempDir() {
  std::string cmd = "rm -rf '" + dir_ + "'";
  if (system(cmd.c_str()) != 0) {
  }
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

// A missing file gives an empty string, just like an empty one; use file_exists to tell them
// apart.
std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool make_locale(const std::string &dir, const std::string &source, const std::string &charmap,
                 const std::string &name) {
  const std::string path = dir + "/" + name;
  RunResult made =
      run({"/bin/sh", "-c",
           "localedef -i '" + source + "' -f '" + charmap + "' '" + path + "' >/dev/null 2>&1"});
  return made.status == 0 && file_exists(path);
}

void put_le16(std::string &s, unsigned v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put_le32(std::string &s, uint32_t v) {
  put_le16(s, v & 0xFFFF);
  put_le16(s, v >> 16);
}
void put_be16(std::string &s, unsigned v) {
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
  s.push_back(static_cast<char>(v & 0xFF));
}

bool read_jpeg(const std::string &jpeg, const std::function<void(jpeg_decompress_struct *)> &read,
               std::string *error) {
  jpeg_decompress_struct cinfo;
  JmpErr jerr;
  cinfo.err = jpeg_std_error(&jerr.pub);
  jerr.pub.error_exit = jmp_error_exit;
  jerr.pub.output_message = quiet_output;
  // Set before the first libjpeg call that can fail; a later error returns here with 1, and the
  // decompressor is then destroyed.
  if (setjmp(jerr.jump)) {
    if (error) *error = jerr.message;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char *>(jpeg.data()),
               static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  read(&cinfo);
  // libjpeg raises an error here if read started decompression and left scanlines unread.
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

bool decode_jpeg(const std::string &jpeg, Image *image, std::string *error,
                 const DecodeOptions &options) {
  return read_jpeg(
      jpeg,
      [&](jpeg_decompress_struct *cinfo) {
        // These settings belong between the header, which sets the defaults, and
        // jpeg_start_decompress, which fixes the output size from them. At 1/2 scale a width of
        // 101 gives 51.
        cinfo->scale_num = options.scale_num;
        cinfo->scale_denom = options.scale_denom;
        if (options.out_color_space == kJpegColors)
          cinfo->out_color_space = cinfo->jpeg_color_space;
        else if (options.out_color_space != kCodecColors)
          cinfo->out_color_space = static_cast<J_COLOR_SPACE>(options.out_color_space);
        cinfo->dct_method = static_cast<J_DCT_METHOD>(options.dct_method);
        cinfo->do_fancy_upsampling = options.fancy_upsampling ? TRUE : FALSE;
        jpeg_start_decompress(cinfo);
        image->width = static_cast<int>(cinfo->output_width);
        image->height = static_cast<int>(cinfo->output_height);
        image->components = cinfo->output_components;
        const size_t stride = static_cast<size_t>(image->width) * image->components;
        image->pixels.assign(stride * image->height, 0);
        while (cinfo->output_scanline < cinfo->output_height) {
          JSAMPROW row = image->pixels.data() + stride * cinfo->output_scanline;
          jpeg_read_scanlines(cinfo, &row, 1);
        }
      },
      error);
}

Image decode_jpeg(const std::string &jpeg, const DecodeOptions &options) {
  Image image;
  std::string error;
  if (!decode_jpeg(jpeg, &image, &error, options)) throw std::runtime_error(error);
  return image;
}

std::string encode_jpeg(const Image &image, const EncodeOptions &options) {
  jpeg_compress_struct cinfo;
  JmpErr jerr;
  cinfo.err = jpeg_std_error(&jerr.pub);
  jerr.pub.error_exit = jmp_error_exit;
  unsigned char *buf = nullptr;
  unsigned long size = 0;
  if (setjmp(jerr.jump)) {
    jpeg_destroy_compress(&cinfo);
    free(buf);
    throw std::runtime_error(jerr.message);
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = static_cast<JDIMENSION>(image.width);
  cinfo.image_height = static_cast<JDIMENSION>(image.height);
  cinfo.input_components = image.components;
  cinfo.in_color_space = image.components == 1   ? JCS_GRAYSCALE
                         : image.components == 2 ? JCS_UNKNOWN
                         : image.components == 4 ? JCS_CMYK
                                                 : JCS_RGB;
  // The order matters: the defaults depend on in_color_space and would overwrite the later
  // settings, jpeg_set_colorspace resets the sampling factors, and jpeg_simple_progression builds
  // its scans from the final components.
  jpeg_set_defaults(&cinfo);
  if (options.color_space != 0)
    jpeg_set_colorspace(&cinfo, static_cast<J_COLOR_SPACE>(options.color_space));
  jpeg_set_quality(&cinfo, options.quality, TRUE);
  for (size_t ci = 0;
       ci < options.sampling.size() && ci < static_cast<size_t>(cinfo.num_components); ci++) {
    cinfo.comp_info[ci].h_samp_factor = options.sampling[ci].first;
    cinfo.comp_info[ci].v_samp_factor = options.sampling[ci].second;
  }
  if (options.progressive) jpeg_simple_progression(&cinfo);
  cinfo.restart_interval = static_cast<unsigned>(options.restart_interval);
  jpeg_start_compress(&cinfo, TRUE);
  // Comments must go between jpeg_start_compress and the first scanline.
  for (const auto &c : options.comments)
    jpeg_write_marker(&cinfo, JPEG_COM, reinterpret_cast<const JOCTET *>(c.data()),
                      static_cast<unsigned>(c.size()));
  const size_t stride = static_cast<size_t>(image.width) * image.components;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPLE *>(image.pixels.data() + stride * cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  // Finishing flushes the data and sets buf and size, so the copy must follow it; jpeg_mem_dest
  // leaves the buffer for the caller to free.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<char *>(buf), size);
  free(buf);
  return out;
}

Image make_test_image(int width, int height, int components, uint32_t seed) {
  Image img;
  img.width = width;
  img.height = height;
  img.components = components;
  img.pixels.resize(static_cast<size_t>(width) * height * components);
  // Unsigned wrap-around makes this a repeatable generator: the same size, components and seed
  // give the same picture.
  uint32_t state = seed * 2654435761u + 1;
  size_t i = 0;
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      for (int c = 0; c < components; c++) {
        state = state * 1664525u + 1013904223u;
        // Two crossed waves, different per component, plus noise from -4 to 4. The value stays
        // between 34 and 222, so the clamp has no effect at these amplitudes. With seed 0 the
        // first sample has no wave and noise 2, giving 130.
        double v = 128 +
                   90 * std::sin((x * (c + 1) + y * 0.7) / 23.0) *
                       std::cos((y * (c + 2) - x * 0.3) / 31.0) +
                   static_cast<int>((state >> 24) % 9) - 4;
        img.pixels[i++] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  }
  return img;
}

double psnr(const Image &a, const Image &b) {
  // Compares the number of bytes, not width and height; a mismatch or empty images give 0.
  if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); i++) {
    double d = static_cast<double>(a.pixels[i]) - b.pixels[i];
    sum += d * d;
  }
  // Avoids dividing by zero below. A difference of 1 everywhere gives an MSE of 1, about 48.13 dB.
  if (sum == 0) return INFINITY;
  double mse = sum / a.pixels.size();
  return 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace pixtest

namespace pixtest {

namespace {

// The header of a small JPEG up to and including its first scan's header (no scan data), with
// the frame size rewritten.
std::string header_declaring(const std::string &jpeg, unsigned width, unsigned height) {
  // The first start-of-scan segment ends the cut, so later scans are dropped; the 4 covers its
  // marker and length bytes.
  for (const JpegSegment &s : jpeg_segments(jpeg))
    if (s.code == 0xDA)
      return with_frame_size(jpeg.substr(0, s.offset + 4 + s.payload.size()), width, height);
  throw std::runtime_error("no frame and scan header");
}

}  // namespace

double children_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string declared_size_jpeg(unsigned width, unsigned height, bool progressive, bool subsampled) {
  EncodeOptions options;
  options.progressive = progressive;
  // The 1x1 case is spelled out because libjpeg's default for colour is 4:2:0, which an empty list
  // would keep.
  options.sampling = subsampled ? std::vector<std::pair<int, int>>{{2, 2}, {1, 1}, {1, 1}}
                                : std::vector<std::pair<int, int>>{{1, 1}, {1, 1}, {1, 1}};
  return header_declaring(encode_jpeg(make_test_image(16, 16, 3), options), width, height) +
         "\xFF\xD9";
}

std::string scan_flood_jpeg(unsigned width, unsigned height, int scans) {
  EncodeOptions options;
  options.progressive = true;
  std::string jpeg =
      header_declaring(encode_jpeg(make_test_image(16, 16, 1), options), width, height);
  // An AC table of one code, for the scans after the first: 1, 63, then Ah = Al = 0.
  jpeg += std::string("\xFF\xC4\x00\x14\x10\x01", 6) + std::string(15, '\0') + '\0';
  // One component with id 1, decoded with AC table 0, the one just defined. The explicit count
  // keeps the NUL bytes in the string.
  const std::string ac_scan("\xFF\xDA\x00\x08\x01\x01\x00\x01\x3F\x00", 10);
  // Starts at 1 because the header already holds the first scan: scans = 3 appends two.
  for (int i = 1; i < scans; i++) jpeg += ac_scan;
  return jpeg + "\xFF\xD9";
}

const std::vector<std::vector<std::string>> &turn_transforms() {
  static const std::vector<std::vector<std::string>> transforms = {{},
                                                                   {"-flip", "h"},
                                                                   {"-flip", "v"},
                                                                   {"-rotate", "90"},
                                                                   {"-rotate", "180"},
                                                                   {"-rotate", "270"},
                                                                   {"-transpose"},
                                                                   {"-transverse"},
                                                                   {"-crop", "64x64+8+8"},
                                                                   {"-grayscale"}};
  return transforms;
}

}  // namespace pixtest
