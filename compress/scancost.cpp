// Scan sizes from symbol counts. A scan coded with an optimized Huffman table takes the sum over
// its symbols of count times code length, plus the extra bits that follow the symbols (the low
// bits of each value, and in refinement scans the correction bits), plus its table and header.
// So one pass that counts each distinct scan's symbols, in the order and with the end-of-band
// runs that the progressive coding procedures of the JPEG standard (Annex G) prescribe, gives
// every script's size. Interleaved scans cover whole MCUs: the blocks past the component's edge
// are coded as the codec pads them, with the DC of the block before and no AC.
#include "scancost.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "hufftables.h"

namespace {

// The zig-zag position of each natural index.
constexpr int kZigzagPosition[64] = {
    0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42, 3,  8,  12, 17, 25, 30,
    41, 43, 9,  11, 18, 24, 31, 40, 44, 53, 10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38,
    46, 51, 55, 60, 21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63};

// The natural indexes of a block's nonzero coefficients, as bits.
inline uint64_t natural_nonzero(const JCOEF *block) {
#if defined(__SSE2__)
  static_assert(sizeof(JCOEF) == 2, "JCOEF is 16 bits");
  uint64_t zero = 0;
  const __m128i none = _mm_setzero_si128();
  for (int i = 0; i < 4; i++) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * i + 8));
    const __m128i eq = _mm_packs_epi16(_mm_cmpeq_epi16(lo, none), _mm_cmpeq_epi16(hi, none));
    zero |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(eq))) << (16 * i);
  }
  return ~zero;
#else
  uint64_t nonzero = 0;
  for (int n = 0; n < 64; n++) nonzero |= static_cast<uint64_t>(block[n] != 0) << n;
  return nonzero;
#endif
}

constexpr int kZrl = 0xF0, kEob = 0x00;
// The longest end-of-band run that one symbol codes.
constexpr long kMaxEobRun = 0x7FFF;

inline int bit_size(unsigned v) { return v == 0 ? 0 : 32 - __builtin_clz(v); }

struct Geometry {
  int h, v;
  JDIMENSION wib, hib;  // the component's own blocks, as a non-interleaved scan codes them
};

// The restart interval, in MCUs, of a scan whose MCU rows are mcus_per_row MCUs long.
long restart_interval(j_compress_ptr cinfo, long mcus_per_row) {
  if (cinfo->restart_in_rows > 0) return std::min(cinfo->restart_in_rows * mcus_per_row, 65535L);
  return static_cast<long>(cinfo->restart_interval);
}

// The symbols of one Huffman-coded stream: counts per symbol and the bits that follow them.
struct Symbols {
  long count[256] = {};
  long extra = 0;
};

// The DC coefficients of the first scan of some components, point-transformed by Al.
struct DcJob {
  std::vector<int> comps;
  int Al;
  long interval = 0;        // restart interval in MCUs
  std::vector<Symbols> of;  // per entry of comps
  std::vector<int> pred;
  long mcus = 0, restarts = 0;
};

// The largest point transform that a scan may have.
constexpr int kMaxAl = 13;

// A block's AC magnitudes in zig-zag order, and for each point transform al the positions whose
// magnitude shifted right by al is not zero.
struct Block {
  int a[64];
  uint64_t nonzero[kMaxAl + 2];
};

// The positions Ss..Se.
inline uint64_t band_mask(int Ss, int Se) {
  const uint64_t upto = Se == 63 ? ~uint64_t{0} : (uint64_t{1} << (Se + 1)) - 1;
  return upto & ~((uint64_t{1} << Ss) - 1);
}

// A progressive AC scan of one component (first, or refinement when Ah > 0), or (Ss == 0)
// the AC part of a sequential scan, which ends each block with an EOB of its own.
struct AcJob {
  int comp, Ss, Se, Ah, Al;
  Symbols sym;
  long eobrun = 0, correction = 0;  // the pending end-of-band run and its correction bits
  long restarts = 0;
  // Whether the interval since the last restart has coded anything but its pending run.
  bool mixed = false;
  // The intervals ended by a restart that hold one end-of-band run and nothing else (flat
  // areas: every block of the interval empty in the band), by the run's size and its extra
  // bits modulo 8. Their padding to the marker's byte is known once the code is.
  long lone_runs[15][8] = {};
  long lone = 0;

  void emit_eobrun() {
    if (eobrun == 0) return;
    const int n = bit_size(static_cast<unsigned>(eobrun)) - 1;
    sym.count[n << 4]++;
    sym.extra += n + correction;
    eobrun = 0;
    correction = 0;
  }

  void sequential(const Block &b) {
    uint64_t m = b.nonzero[0] & band_mask(1, 63);
    int prev = 0;
    for (; m; m &= m - 1) {
      const int k = __builtin_ctzll(m);
      int r = k - prev - 1;
      prev = k;
      for (; r > 15; r -= 16) sym.count[kZrl]++;
      const int n = bit_size(static_cast<unsigned>(b.a[k]));
      sym.count[(r << 4) | n]++;
      sym.extra += n;
    }
    if (prev < 63) sym.count[kEob]++;
  }

  void first(const Block &b) {
    uint64_t m = b.nonzero[Al] & band_mask(Ss, Se);
    mixed = mixed || m != 0;
    int prev = Ss - 1;
    for (; m; m &= m - 1) {
      const int k = __builtin_ctzll(m);
      int r = k - prev - 1;
      prev = k;
      emit_eobrun();
      for (; r > 15; r -= 16) sym.count[kZrl]++;
      const int n = bit_size(static_cast<unsigned>(b.a[k]) >> Al);
      sym.count[(r << 4) | n]++;
      sym.extra += n;
    }
    if (prev < Se && ++eobrun == kMaxEobRun) {
      emit_eobrun();
      mixed = true;
    }
  }

  void refine(const Block &b) {
    const uint64_t band = band_mask(Ss, Se);
    uint64_t m = b.nonzero[Al] & band;
    const uint64_t old = b.nonzero[Ah] & band;  // nonzero before this scan: a correction bit
    const uint64_t fresh = m & ~old;
    const int eob = fresh ? 63 - __builtin_clzll(fresh) : 0;  // the last one new in this scan
    mixed = mixed || fresh != 0;  // only a new coefficient codes a symbol of the block's own
    int r = 0, pending = 0, prev = Ss - 1;  // zeros before the next symbol; its correction bits
    for (; m; m &= m - 1) {
      const int k = __builtin_ctzll(m);
      r += k - prev - 1;
      prev = k;
      for (; r > 15 && k <= eob; r -= 16) {
        emit_eobrun();
        sym.count[kZrl]++;
        sym.extra += pending;
        pending = 0;
      }
      if (old >> k & 1) {
        pending++;
        continue;
      }
      emit_eobrun();
      sym.count[(r << 4) | 1]++;
      sym.extra += 1 + pending;
      pending = 0;
      r = 0;
    }
    r += Se - prev;
    if (r > 0 || pending > 0) {
      eobrun++;
      correction += pending;
      if (eobrun == kMaxEobRun) {
        emit_eobrun();
        mixed = true;
      }
    }
  }

  // A restart marker ends the interval: the pending run is coded before it.
  void restart() {
    if (!mixed && eobrun > 0) {
      const int n = bit_size(static_cast<unsigned>(eobrun)) - 1;
      lone_runs[n][(n + correction) % 8]++;
      lone++;
    }
    emit_eobrun();
    restarts++;
    mixed = false;
  }

  void block(const Block &b) {
    if (Ss == 0)
      sequential(b);
    else if (Ah == 0)
      first(b);
    else
      refine(b);
  }
};

// The bits of the optimal code limited to 16 bits for the counted symbols, the table that the
// codec builds for them, and the bytes of its table segment.
void huffman_cost(const long counts[256], double *bits, double *table_bytes,
                  int *code_length = nullptr) {
  UINT8 lengths[17], values[256];
  optimal_table(counts, lengths, values);
  double total = 0;
  int k = 0;
  for (int len = 1; len <= 16; len++)
    for (int i = 0; i < lengths[len]; i++, k++) {
      total += double(counts[values[k]]) * len;
      if (code_length) code_length[values[k]] = len;
    }
  *bits = total;
  *table_bytes = 2 + 2 + 1 + 16 + k;
}

// A tall image's rows are counted down to this many, evenly spread.
constexpr long kSampledRows = 48;

// A restart marker, and on average half a byte of padding before it.
constexpr double kRestartBytes = 2.5;

class Counter {
 public:
  Counter(j_compress_ptr cinfo, const std::vector<ScanScript> &scripts) : cinfo_(cinfo) {
    for (int c = 0; c < cinfo->num_components; c++) {
      const jpeg_component_info &info = cinfo->comp_info[c];
      Geometry g;
      g.h = info.h_samp_factor;
      g.v = info.v_samp_factor;
      const long wd = static_cast<long>(cinfo->max_h_samp_factor) * DCTSIZE;
      const long hd = static_cast<long>(cinfo->max_v_samp_factor) * DCTSIZE;
      g.wib = static_cast<JDIMENSION>((static_cast<long>(cinfo->image_width) * g.h + wd - 1) / wd);
      g.hib = static_cast<JDIMENSION>((static_cast<long>(cinfo->image_height) * g.v + hd - 1) / hd);
      geom_.push_back(g);
    }
    const long md = static_cast<long>(cinfo->max_h_samp_factor) * DCTSIZE;
    mcu_cols_ = static_cast<long>((cinfo->image_width + md - 1) / md);
    const long mv = static_cast<long>(cinfo->max_v_samp_factor) * DCTSIZE;
    mcu_rows_ = static_cast<long>((cinfo->image_height + mv - 1) / mv);
    // A tall image is counted on a sample of its iMCU rows (one in each run of step_),
    // the coded bits scaled up to the whole: the scripts' differences are in every row alike.
    // Restart markers fall at counted positions, so with restarts every row is counted.
    if (cinfo->restart_interval == 0 && cinfo->restart_in_rows == 0 &&
        mcu_rows_ >= 2 * kSampledRows) {
      step_ = mcu_rows_ / kSampledRows;
      scale_ = double(mcu_rows_) / double((mcu_rows_ + step_ - 1) / step_);
    }
    for (const ScanScript &script : scripts) {
      if (script.empty()) {
        add_sequential(all_components());
        continue;
      }
      for (const jpeg_scan_info &scan : script) {
        const std::vector<int> comps(scan.component_index,
                                     scan.component_index + scan.comps_in_scan);
        if (scan.Ss == 0 && scan.Se > 0)
          add_sequential(comps);
        else if (scan.Ss == 0 && scan.Ah == 0)
          dc_job(comps, scan.Al);
        else if (scan.Ss > 0)
          ac_job(comps[0], scan.Ss, scan.Se, scan.Ah, scan.Al);
      }
    }
  }

  void count(jvirt_barray_ptr *arrays) {
    auto common = reinterpret_cast<j_common_ptr>(cinfo_);
    const int ncomps = cinfo_->num_components;
    std::vector<JBLOCKARRAY> rows(static_cast<size_t>(ncomps));
    std::vector<std::vector<AcJob *>> ac_of(static_cast<size_t>(ncomps));
    for (AcJob &job : ac_) ac_of[static_cast<size_t>(job.comp)].push_back(&job);
    std::vector<long> blocks_done(static_cast<size_t>(ncomps), 0), intervals;
    for (const Geometry &g : geom_) intervals.push_back(restart_interval(cinfo_, g.wib));
    for (long first = 0; first < mcu_rows_; first += step_) {
      const long mr = first + sampled_offset(first / step_, std::min(step_, mcu_rows_ - first));
      for (int c = 0; c < ncomps; c++)
        rows[static_cast<size_t>(c)] = (*cinfo_->mem->access_virt_barray)(
            common, arrays[c], static_cast<JDIMENSION>(mr * geom_[static_cast<size_t>(c)].v),
            static_cast<JDIMENSION>(geom_[static_cast<size_t>(c)].v), FALSE);
      for (DcJob &job : dc_) count_dc(&job, rows, mr);
      for (int c = 0; c < ncomps; c++) {
        const Geometry &g = geom_[static_cast<size_t>(c)];
        const std::vector<AcJob *> &jobs = ac_of[static_cast<size_t>(c)];
        if (jobs.empty()) continue;
        for (int by = 0; by < g.v; by++) {
          if (mr * g.v + by >= static_cast<long>(g.hib)) break;
          const JBLOCKROW row = rows[static_cast<size_t>(c)][by];
          for (JDIMENSION bx = 0; bx < g.wib; bx++) {
            long &done = blocks_done[static_cast<size_t>(c)];
            const long interval = intervals[static_cast<size_t>(c)];
            if (interval > 0 && done > 0 && done % interval == 0)
              for (AcJob *job : jobs)
                if (job->Ss > 0) job->restart();
            done++;
            Block b;
            // Only the nonzero positions' magnitudes are ever read.
            uint64_t nonzero = 0;
            for (uint64_t left = natural_nonzero(row[bx]); left; left &= left - 1) {
              const int n = __builtin_ctzll(left), k = kZigzagPosition[n];
              b.a[k] = std::abs(static_cast<int>(row[bx][n]));
              nonzero |= uint64_t{1} << k;
            }
            b.nonzero[0] = nonzero;
            for (int al = 1; al <= max_shift_; al++) {
              uint64_t m = 0;
              for (uint64_t left = nonzero; left; left &= left - 1) {
                const int k = __builtin_ctzll(left);
                m |= static_cast<uint64_t>((b.a[k] >> al) != 0) << k;
              }
              b.nonzero[al] = m;
            }
            for (AcJob *job : jobs) job->block(b);
          }
        }
      }
    }
    for (AcJob &job : ac_) job.emit_eobrun();
  }

  double script_bytes(const ScanScript &script) const {
    if (script.empty()) return sequential_bytes(all_components());
    double total = 0;
    for (const jpeg_scan_info &scan : script) {
      const std::vector<int> comps(scan.component_index, scan.component_index + scan.comps_in_scan);
      total += 2 + 2 + 1 + 2.0 * comps.size() + 3;  // the scan header
      if (scan.Ss == 0 && scan.Se > 0) {
        total += sequential_bytes(comps);
      } else if (scan.Ss == 0 && scan.Ah == 0) {
        total += dc_bytes(find_dc(comps, scan.Al));
      } else if (scan.Ss == 0) {
        // A DC refinement: one bit a block, no table.
        double blocks = 0;
        long interval;
        if (comps.size() == 1) {
          const Geometry &g = geom_[static_cast<size_t>(comps[0])];
          blocks = double(g.wib) * g.hib;
          interval = restart_interval(cinfo_, g.wib);
          total += restarts(static_cast<long>(blocks), interval) * kRestartBytes;
        } else {
          for (int c : comps)
            blocks += geom_[static_cast<size_t>(c)].h * geom_[static_cast<size_t>(c)].v;
          blocks *= double(mcu_cols_) * mcu_rows_;
          interval = restart_interval(cinfo_, mcu_cols_);
          total += restarts(mcu_cols_ * mcu_rows_, interval) * kRestartBytes;
        }
        total += blocks / 8;
      } else {
        const AcJob &job = *find_ac(comps[0], scan.Ss, scan.Se, scan.Ah, scan.Al);
        double bits, table;
        int length[256] = {};
        huffman_cost(job.sym.count, &bits, &table, length);
        total += (bits + double(job.sym.extra)) / 8 * scale_ + table;
        // Each restart's marker, after the padding of its interval to a byte: known for an
        // interval of one end-of-band run, half a byte on average for the others.
        total += double(job.restarts - job.lone) * kRestartBytes + 2.0 * double(job.lone);
        for (int n = 0; n < 15; n++)
          for (int r = 0; r < 8; r++)
            if (job.lone_runs[n][r])
              total += double(job.lone_runs[n][r]) * ((8 - (length[n << 4] + r) % 8) % 8) / 8.0;
      }
    }
    return total;
  }

 private:
  std::vector<int> all_components() const {
    std::vector<int> comps;
    for (int c = 0; c < cinfo_->num_components; c++) comps.push_back(c);
    return comps;
  }

  // Which row of the run-th run of n rows is counted: not the first of each, but a phase that
  // steps by the golden ratio from run to run, so that a picture whose content repeats every
  // step_ rows is counted on all of its kinds of row alike (evenly, unlike random phases).
  static long sampled_offset(long run, long n) {
    const double phase = static_cast<double>(run) * 0.6180339887498949;
    return std::min(n - 1, static_cast<long>((phase - std::floor(phase)) * static_cast<double>(n)));
  }

  static long restarts(long mcus, long interval) {
    return interval > 0 && mcus > 0 ? (mcus - 1) / interval : 0;
  }

  DcJob *dc_job(const std::vector<int> &comps, int Al) {
    for (DcJob &job : dc_)
      if (job.comps == comps && job.Al == Al) return &job;
    DcJob job;
    job.comps = comps;
    job.Al = Al;
    job.of.resize(comps.size());
    job.pred.assign(comps.size(), 0);
    job.interval = restart_interval(
        cinfo_, comps.size() == 1 ? static_cast<long>(geom_[static_cast<size_t>(comps[0])].wib)
                                  : mcu_cols_);
    dc_.push_back(std::move(job));
    return &dc_.back();
  }

  AcJob *ac_job(int comp, int Ss, int Se, int Ah, int Al) {
    if (AcJob *job = const_cast<AcJob *>(find_ac(comp, Ss, Se, Ah, Al))) return job;
    AcJob job;
    job.comp = comp;
    job.Ss = Ss;
    job.Se = Se;
    job.Ah = Ah;
    job.Al = Al;
    max_shift_ = std::max(max_shift_, std::max(Ah, Al));
    ac_.push_back(job);
    return &ac_.back();
  }

  void add_sequential(const std::vector<int> &comps) {
    dc_job(comps, 0);
    for (int c : comps) ac_job(c, 0, 63, 0, 0);
  }

  const DcJob *find_dc(const std::vector<int> &comps, int Al) const {
    for (const DcJob &job : dc_)
      if (job.comps == comps && job.Al == Al) return &job;
    return nullptr;
  }

  const AcJob *find_ac(int comp, int Ss, int Se, int Ah, int Al) const {
    for (const AcJob &job : ac_)
      if (job.comp == comp && job.Ss == Ss && job.Se == Se && job.Ah == Ah && job.Al == Al)
        return &job;
    return nullptr;
  }

  // One iMCU row of a DC job: MCU by MCU when interleaved, else the component's row of blocks.
  void count_dc(DcJob *job, const std::vector<JBLOCKARRAY> &rows, long mr) const {
    const bool interleaved = job->comps.size() > 1;
    auto dc = [&](size_t i, long row, long col) {
      const int c = job->comps[i];
      const Geometry &g = geom_[static_cast<size_t>(c)];
      Symbols &s = job->of[i];
      if (row >= static_cast<long>(g.hib) || col >= static_cast<long>(g.wib)) {
        s.count[0]++;  // padding: the DC of the block before, a difference of 0
        return;
      }
      const int value = rows[static_cast<size_t>(c)][row - mr * g.v][col][0] >> job->Al;
      const int n = bit_size(static_cast<unsigned>(std::abs(value - job->pred[i])));
      job->pred[i] = value;
      s.count[n]++;
      s.extra += n;
    };
    auto restart = [&]() {
      if (job->interval > 0 && job->mcus > 0 && job->mcus % job->interval == 0) {
        std::fill(job->pred.begin(), job->pred.end(), 0);
        job->restarts++;
      }
      job->mcus++;
    };
    if (interleaved) {
      for (long mc = 0; mc < mcu_cols_; mc++) {
        restart();
        for (size_t i = 0; i < job->comps.size(); i++) {
          const Geometry &g = geom_[static_cast<size_t>(job->comps[i])];
          for (int by = 0; by < g.v; by++)
            for (int bx = 0; bx < g.h; bx++) dc(i, mr * g.v + by, mc * g.h + bx);
        }
      }
      return;
    }
    const Geometry &g = geom_[static_cast<size_t>(job->comps[0])];
    for (int by = 0; by < g.v; by++) {
      const long row = mr * g.v + by;
      if (row >= static_cast<long>(g.hib)) break;
      for (JDIMENSION col = 0; col < g.wib; col++) {
        restart();
        dc(0, row, static_cast<long>(col));
      }
    }
  }

  double dc_bytes(const DcJob *job) const {
    double total = job->restarts * kRestartBytes;
    std::vector<int> done;
    for (size_t i = 0; i < job->comps.size(); i++) {
      const int tbl = cinfo_->comp_info[job->comps[i]].dc_tbl_no;
      total += double(job->of[i].extra) / 8 * scale_;
      if (std::find(done.begin(), done.end(), tbl) != done.end()) continue;
      done.push_back(tbl);
      Symbols merged;
      for (size_t j = i; j < job->comps.size(); j++)
        if (cinfo_->comp_info[job->comps[j]].dc_tbl_no == tbl)
          for (int s = 0; s < 256; s++) merged.count[s] += job->of[j].count[s];
      double bits, table;
      huffman_cost(merged.count, &bits, &table);
      total += bits / 8 * scale_ + table;
    }
    return total;
  }

  // A sequential scan: its DC part, and per AC table the components' AC symbols, with an EOB
  // for each padding block when the scan is interleaved.
  double sequential_bytes(const std::vector<int> &comps) const {
    double total = dc_bytes(find_dc(comps, 0));
    std::vector<int> done;
    for (size_t i = 0; i < comps.size(); i++) {
      const int tbl = cinfo_->comp_info[comps[i]].ac_tbl_no;
      if (std::find(done.begin(), done.end(), tbl) != done.end()) continue;
      done.push_back(tbl);
      Symbols merged;
      for (size_t j = i; j < comps.size(); j++) {
        if (cinfo_->comp_info[comps[j]].ac_tbl_no != tbl) continue;
        const AcJob &job = *find_ac(comps[j], 0, 63, 0, 0);
        for (int s = 0; s < 256; s++) merged.count[s] += job.sym.count[s];
        merged.extra += job.sym.extra;
        if (comps.size() > 1) {
          const Geometry &g = geom_[static_cast<size_t>(comps[j])];
          const double padding = double(mcu_cols_) * mcu_rows_ * g.h * g.v - double(g.wib) * g.hib;
          merged.count[kEob] += static_cast<long>(padding / scale_ + 0.5);
        }
      }
      double bits, table;
      huffman_cost(merged.count, &bits, &table);
      total += (bits + double(merged.extra)) / 8 * scale_ + table;
    }
    return total;
  }

  j_compress_ptr cinfo_;
  std::vector<Geometry> geom_;
  long mcu_cols_ = 0, mcu_rows_ = 0;
  std::vector<DcJob> dc_;
  std::vector<AcJob> ac_;
  int max_shift_ = 0;  // the largest Al or Ah of the AC jobs
  long step_ = 1;      // one iMCU row in every step_ is counted
  double scale_ = 1;   // the rows over the rows counted
};

}  // namespace

std::vector<double> estimate_scan_bytes(j_compress_ptr cinfo, jvirt_barray_ptr *arrays,
                                        const std::vector<ScanScript> &scripts) {
  Counter counter(cinfo, scripts);
  counter.count(arrays);
  std::vector<double> bytes;
  for (const ScanScript &script : scripts) bytes.push_back(counter.script_bytes(script));
  return bytes;
}
