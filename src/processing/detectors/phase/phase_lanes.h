// The phase detector's steps that treat many samples, or many bins, alike: the bin sums, the
// phase and envelope, the frequency and the offset from the firing point, and the degrees and
// z-scores. phase_detector.cpp includes this file twice, in a namespace of two-lane vectors that
// every x86-64 processor runs and in one of four-lane vectors that it runs where the processor has
// AVX2, so that the same source makes both. Deliberately without an include guard.
//
// Every lane sees the same IEEE operations in the same order whatever the width, and the bins'
// sums are added up in the same order too, so that both give the same bits: a wider vector only
// does more of them at once. Neither contracts a product and a sum into one operation.
//
// The including namespace defines, before it includes this file:
//   Lanes, LaneBits      the vector of doubles and the vector of 64-bit integers of its width;
//   kLanes               the number of lanes, 2 or 4;
//   TIDEWELL_LANES       the attributes of every function here (the target, where there is one),
//                        which are inlined into the steps;
//   TIDEWELL_LANES_STEP  those of the steps, which phase_detector.cpp calls;
//   splat(value)         a Lanes with value in every lane;
//   sqrt_lanes(value)    the correctly rounded square root, lane by lane;
//   half(value, h)       lanes 2h and 2h + 1 as a BinPair;
//   kMostMainPairs       the most sliding sums' pairs that one pass over a run holds in registers.

inline constexpr std::size_t kPairsPerLanes = kLanes / 2;

// (Not std::bit_cast: an out-of-line copy of it would pass four lanes in registers that a
// processor without AVX does not have.)
TIDEWELL_LANES Lanes bits_to_lanes(LaneBits bits) { return __builtin_bit_cast(Lanes, bits); }
TIDEWELL_LANES LaneBits lanes_to_bits(Lanes lanes) { return __builtin_bit_cast(LaneBits, lanes); }

// The values at k, k + 1, ... of the first `count` of an array, the last of them repeated in the
// lanes past `count`. (Values just stored one at a time and loaded at once would also wait for the
// stores to reach the cache: a single sample costs a third more so.)
TIDEWELL_LANES Lanes lanes_at(const double* values, std::size_t k, std::size_t count) {
  Lanes lanes;
  if (k + kLanes <= count) {
    std::memcpy(&lanes, values + k, sizeof lanes);
  } else {
    for (std::size_t i = 0; i < kLanes; ++i) lanes[i] = values[std::min(k + i, count - 1)];
  }
  return lanes;
}

TIDEWELL_LANES void store_lanes(double* to, Lanes lanes) { std::memcpy(to, &lanes, sizeof lanes); }

// Lane by lane, each as std::floor for a value below 2^51 in size: adding and taking away
// 1.5 * 2^52 rounds such a value to the nearest whole number, which is one too many where it
// rounded up.
TIDEWELL_LANES Lanes floor_lanes(Lanes value) {
  const Lanes nearest = (value + splat(6755399441055744.0)) - splat(6755399441055744.0);
  return nearest > value ? nearest - splat(1.0) : nearest;
}

// Wraps angles into [-pi, pi), lane by lane. For angles within a few turns of the range, which is
// all that the detector wraps (floor_lanes's limit is far beyond them).
TIDEWELL_LANES Lanes wrap_lanes(Lanes radians) {
  return radians - splat(kTwoPi) * floor_lanes((radians + splat(kPi)) * splat(kTurnsPerRadian));
}

// The same for a difference of two wrapped angles, which lies within one turn of the range.
TIDEWELL_LANES Lanes wrap_once_lanes(Lanes radians) {
  return radians >= splat(kPi) ? radians - splat(kTwoPi) : radians < -splat(kPi) ? radians + splat(kTwoPi) : radians;
}

// atan2(y, x) lane by lane, for finite values, with the signs of zeros as std::atan2 takes them.
// The C library's atan2 was a third of the detector's time; this one is several times faster,
// takes several samples at once, and gives the same bits on every processor (the library picks
// another implementation where there are fused multiply-adds). It stays within about two units in
// the last place of the true angle (the library's within half a unit), and gives the library's
// result on more than nine values in ten, one unit off, rarely two, on the others.
//
// The point (|x|, |y|) is folded into the first octant, and its angle there, up to pi/4, is taken
// from the nearer of 0 and pi/4: d pi/4 + atan v with d = 0 or 1, |v| <= tan(pi/8), and
// v = (shorter - d longer) / (longer + d shorter), whose numerator is exact. Unfolding gives
// m pi/4 +- atan v for a whole m from 0 to 4; the sign goes into v, m pi/4 is added in two
// parts, and the rounding of the first addition is carried into the second.
TIDEWELL_LANES Lanes atan2_lanes(Lanes y, Lanes x) {
  const LaneBits sign = lanes_to_bits(splat(-0.0));
  const LaneBits x_sign = lanes_to_bits(x) & sign;
  const Lanes a = bits_to_lanes(lanes_to_bits(x) ^ x_sign);
  const Lanes b = bits_to_lanes(lanes_to_bits(y) & ~sign);
  const Lanes longer = a > b ? a : b;
  const Lanes shorter = a < b ? a : b;
  const LaneBits steep = a < b;  // the angle is pi/2 less that of (b, a)
  const LaneBits from_diagonal = shorter > splat(kTanPiOver8) * longer;
  const Lanes numerator = shorter - bits_to_lanes(lanes_to_bits(longer) & from_diagonal);
  // (0, 0) gets 1 for a denominator and so v = 0; adding 0 elsewhere changes nothing.
  const Lanes nonzero = longer + bits_to_lanes(lanes_to_bits(splat(1.0)) & (longer == splat(0.0)));
  const Lanes denominator = nonzero + bits_to_lanes(lanes_to_bits(shorter) & from_diagonal);
  // m and the sign of atan v: steep m = 2 - d, x negative (or -0) m = 4 - d, both m = 2 + d.
  const LaneBits negative_x = bits_to_lanes(x_sign | lanes_to_bits(splat(1.0))) < splat(0.0);
  const LaneBits flip = (steep & sign) ^ x_sign;
  const Lanes base = steep ? splat(2.0) : bits_to_lanes(lanes_to_bits(splat(4.0)) & negative_x);
  const Lanes m = base + bits_to_lanes((lanes_to_bits(splat(1.0)) & from_diagonal) ^ flip);
  const Lanes v = bits_to_lanes(lanes_to_bits(numerator / denominator) ^ flip);
  // v^3 P(v^2), its terms even and odd in v^4 apart, each in Estrin's order so that the
  // multiplications of one sample overlap.
  const Lanes v2 = v * v;
  const Lanes v4 = v2 * v2;
  const Lanes v8 = v4 * v4;
  std::array<Lanes, kArctanTerms.size()> c;
  for (std::size_t term = 0; term < c.size(); ++term) c[term] = splat(kArctanTerms[term]);
  const Lanes even = (c[0] + c[2] * v4) + v8 * ((c[4] + c[6] * v4) + v8 * (c[8] + c[10] * v4));
  const Lanes odd = (c[1] + c[3] * v4) + v8 * ((c[5] + c[7] * v4) + v8 * c[9]);
  const Lanes cubic = v * (v2 * even + v4 * odd);
  // m pi/4 + v as a sum and its rounding error (m pi/4 is 0 or larger than |v|).
  const Lanes whole = m * splat(kQuarterPiHigh);
  const Lanes sum = whole + v;
  const Lanes rounding = v - (sum - whole);
  const Lanes angle = sum + ((m * splat(kQuarterPiLow) + rounding) - cubic);
  return bits_to_lanes(lanes_to_bits(angle) ^ (lanes_to_bits(y) & sign));
}

// The envelope's z-score against the running statistics, given their mean and mean square; 0 while
// they have had no spread. By the same steps as the scalar z_score.
TIDEWELL_LANES Lanes z_score_lanes(Lanes envelope, Lanes mean, Lanes mean_square) {
  const Lanes spread = mean_square - mean * mean;
  const Lanes deviation = sqrt_lanes(splat(0.0) < spread ? spread : splat(0.0));
  return deviation > splat(0.0) ? (envelope - mean) / deviation : splat(0.0);
}

// The frequency from the phase advance since the sample before; none from or to a zero analytic
// value, whose phase means nothing. And the phase past the firing point: the target phase less the
// phase the wave advances during the lead and the horizon (at the frequency held within the
// band), so that the pulse is decided one horizon before it is due and a host that receives the
// samples in chunks still has it in time. The lead and the horizon together are at most a period
// of f_high, so that the phase wrapped is within two turns of the range.
TIDEWELL_LANES void motion_lanes(const MotionSettings& s, Lanes phase, Lanes envelope, Lanes previous_phase,
                                 Lanes previous_envelope, Lanes& frequency, Lanes& offset) {
  const LaneBits unknown = (envelope == splat(0.0)) | (previous_envelope == splat(0.0));
  const Lanes advance = unknown ? splat(0.0) : wrap_once_lanes(phase - previous_phase);
  frequency = advance * splat(s.hz_per_radian);
  const Lanes f_lead = frequency < splat(s.f_low)    ? splat(s.f_low)
                       : splat(s.f_high) < frequency ? splat(s.f_high)
                                                     : frequency;
  offset = wrap_lanes(phase + splat(kTwoPi) * f_lead * splat(s.look_ahead_s) - splat(s.target_rad));
}

// Each sample's phase and envelope from its analytic value.
TIDEWELL_LANES_STEP void angles(std::size_t count, const double* re, const double* im, double* phase,
                                double* envelope) {
  for (std::size_t k = 0; k < count; k += kLanes) {
    const Lanes x = lanes_at(re, k, count);
    const Lanes y = lanes_at(im, k, count);
    store_lanes(phase + k, atan2_lanes(y, x));
    store_lanes(envelope + k, sqrt_lanes(x * x + y * y));
  }
}

// Each sample's frequency and offset from the firing point.
TIDEWELL_LANES_STEP void motions(std::size_t count, const MotionSettings& s, const double* phase,
                                 const double* envelope, const double* previous_phase, const double* previous_envelope,
                                 double* frequency, double* offset) {
  for (std::size_t k = 0; k < count; k += kLanes) {
    Lanes f;
    Lanes o;
    motion_lanes(s, lanes_at(phase, k, count), lanes_at(envelope, k, count), lanes_at(previous_phase, k, count),
                 lanes_at(previous_envelope, k, count), f, o);
    store_lanes(frequency + k, f);
    store_lanes(offset + k, o);
  }
}

// Each sample's phase in degrees and envelope z-score.
TIDEWELL_LANES_STEP void degrees_and_z_scores(std::size_t count, const double* phase, const double* envelope,
                                              const double* mean, const double* mean_square, double* phase_deg,
                                              double* z) {
  for (std::size_t k = 0; k < count; k += kLanes) {
    store_lanes(phase_deg + k, lanes_at(phase, k, count) * splat(180.0 / kPi));
    store_lanes(z + k,
                z_score_lanes(lanes_at(envelope, k, count), lanes_at(mean, k, count), lanes_at(mean_square, k, count)));
  }
}

// A sum of bins over a run of samples, kPairs pairs of bins from `from` on, its values held in
// registers from sample to sample: sum <- rotation sum + weight value, as complex numbers whose
// real and imaginary parts lie in separate arrays, for every sample in turn. The pairs go kLanes / 2
// to a vector, and one alone where they do not fill the last.
template <std::size_t kPairs>
struct BinGroup {
  static constexpr std::size_t kVectors = kPairs / kPairsPerLanes;
  static constexpr std::size_t kAlone = kPairs % kPairsPerLanes;
  std::array<Lanes, kVectors> rotation_re, rotation_im, weight_re, weight_im, re, im;
  std::array<BinPair, kAlone> alone_rotation_re, alone_rotation_im, alone_weight_re, alone_weight_im, alone_re,
      alone_im;

  // The rotations and weights of the pairs from `first` on, and their sums, from `from` on in
  // sum_re and sum_im.
  TIDEWELL_LANES void load(const BinRun& run, std::size_t first, const BinPair* sum_re, const BinPair* sum_im,
                           std::size_t from) {
    for (std::size_t v = 0; v < kVectors; ++v) {
      const std::size_t p = v * kPairsPerLanes;
      std::memcpy(&rotation_re[v], run.bins.rotation_re + first + p, sizeof(Lanes));
      std::memcpy(&rotation_im[v], run.bins.rotation_im + first + p, sizeof(Lanes));
      std::memcpy(&weight_re[v], run.bins.weight_re + first + p, sizeof(Lanes));
      std::memcpy(&weight_im[v], run.bins.weight_im + first + p, sizeof(Lanes));
      std::memcpy(&re[v], sum_re + from + p, sizeof(Lanes));
      std::memcpy(&im[v], sum_im + from + p, sizeof(Lanes));
    }
    for (std::size_t a = 0; a < kAlone; ++a) {
      const std::size_t p = kVectors * kPairsPerLanes + a;
      alone_rotation_re[a] = run.bins.rotation_re[first + p];
      alone_rotation_im[a] = run.bins.rotation_im[first + p];
      alone_weight_re[a] = run.bins.weight_re[first + p];
      alone_weight_im[a] = run.bins.weight_im[first + p];
      alone_re[a] = sum_re[from + p];
      alone_im[a] = sum_im[from + p];
    }
  }

  TIDEWELL_LANES void store(BinPair* sum_re, BinPair* sum_im, std::size_t from) const {
    for (std::size_t v = 0; v < kVectors; ++v) {
      const std::size_t p = v * kPairsPerLanes;
      std::memcpy(sum_re + from + p, &re[v], sizeof(Lanes));
      std::memcpy(sum_im + from + p, &im[v], sizeof(Lanes));
    }
    for (std::size_t a = 0; a < kAlone; ++a) {
      const std::size_t p = kVectors * kPairsPerLanes + a;
      sum_re[from + p] = alone_re[a];
      sum_im[from + p] = alone_im[a];
    }
  }

  // One sample's value into every sum; with kTotals, each new sum is also added to the sample's
  // totals, two partial sums (even and odd bins, one in each half of a pair) that gather a
  // sample's bins pair after pair in order.
  template <bool kTotals>
  TIDEWELL_LANES void take(double value, BinPair& total_re, BinPair& total_im) {
    const Lanes lanes = splat(value);
    const BinPair pair = {value, value};
    for (std::size_t v = 0; v < kVectors; ++v) {
      const Lanes new_re = (rotation_re[v] * re[v] - rotation_im[v] * im[v]) + weight_re[v] * lanes;
      const Lanes new_im = (rotation_re[v] * im[v] + rotation_im[v] * re[v]) + weight_im[v] * lanes;
      re[v] = new_re;
      im[v] = new_im;
      if constexpr (kTotals) {
        for (std::size_t h = 0; h < kPairsPerLanes; ++h) {
          total_re += half(new_re, h);
          total_im += half(new_im, h);
        }
      }
    }
    for (std::size_t a = 0; a < kAlone; ++a) {
      const BinPair new_re =
          (alone_rotation_re[a] * alone_re[a] - alone_rotation_im[a] * alone_im[a]) + alone_weight_re[a] * pair;
      const BinPair new_im =
          (alone_rotation_re[a] * alone_im[a] + alone_rotation_im[a] * alone_re[a]) + alone_weight_im[a] * pair;
      alone_re[a] = new_re;
      alone_im[a] = new_im;
      if constexpr (kTotals) {
        total_re += new_re;
        total_im += new_im;
      }
    }
  }
};

// One pass over a run for kMain pairs of the sliding sums from pair main_from on and kFresh pairs of
// the fresh ones from fresh_from on. kWhole: these are all the sliding sums, and the pass gives
// each sample's analytic value; otherwise it adds to the sample's totals, and the caller adds them
// up.
template <std::size_t kMain, std::size_t kFresh, bool kWhole>
TIDEWELL_LANES_STEP void bin_pass(const BinRun& run, std::size_t main_from, std::size_t fresh_from) {
  BinGroup<kMain> main;
  BinGroup<kFresh> fresh;
  main.load(run, main_from, run.bins.sum_re, run.bins.sum_im, main_from);
  fresh.load(run, run.fresh_first + fresh_from, run.fresh_re, run.fresh_im, fresh_from);
  for (std::size_t k = 0; k < run.length; ++k) {
    BinPair total_re = {0.0, 0.0};
    BinPair total_im = {0.0, 0.0};
    if constexpr (!kWhole) {
      total_re = run.totals_re[k];
      total_im = run.totals_im[k];
    }
    main.template take<true>(run.change[k], total_re, total_im);
    fresh.template take<false>(run.x[k], total_re, total_im);
    if constexpr (kWhole) {
      run.re[k] = total_re[0] + total_re[1];
      run.im[k] = total_im[0] + total_im[1];
    } else {
      run.totals_re[k] = total_re;
      run.totals_im[k] = total_im;
    }
  }
  main.store(run.bins.sum_re, run.bins.sum_im, main_from);
  fresh.store(run.fresh_re, run.fresh_im, fresh_from);
}

// The most pairs of each kind that one pass holds in registers (kMostMainPairs comes with the
// width): the shipped settings keep 10 bins, 5 pairs, and refresh up to 2 pairs at a time.
inline constexpr std::size_t kMostFreshPairs = 2;

using BinPassStep = void (*)(const BinRun&, std::size_t, std::size_t);

template <bool kWhole, std::size_t... kIndex>
constexpr std::array<BinPassStep, sizeof...(kIndex)> bin_pass_table(std::index_sequence<kIndex...>) {
  return {&bin_pass<kIndex / (kMostFreshPairs + 1), kIndex % (kMostFreshPairs + 1), kWhole>...};
}

// Every sample of the run into every sliding sum and the fresh group's sums, and each sample's
// analytic value: the sum of its weighted bin sums, even and odd bins apart and then together.
TIDEWELL_LANES_STEP void bin_sums(const BinRun& run) {
  constexpr std::size_t kSteps = (kMostMainPairs + 1) * (kMostFreshPairs + 1);
  static constexpr std::array<BinPassStep, kSteps> kWholePasses =
      bin_pass_table<true>(std::make_index_sequence<kSteps>());
  static constexpr std::array<BinPassStep, kSteps> kPartPasses =
      bin_pass_table<false>(std::make_index_sequence<kSteps>());
  const auto step = [](std::size_t main, std::size_t fresh) { return main * (kMostFreshPairs + 1) + fresh; };
  if (run.pairs <= kMostMainPairs && run.fresh_pairs <= kMostFreshPairs) {
    kWholePasses[step(run.pairs, run.fresh_pairs)](run, 0, 0);
    return;
  }
  std::fill(run.totals_re, run.totals_re + run.length, BinPair{0.0, 0.0});
  std::fill(run.totals_im, run.totals_im + run.length, BinPair{0.0, 0.0});
  for (std::size_t main = 0, fresh = 0; main < run.pairs || fresh < run.fresh_pairs;) {
    const std::size_t main_now = std::min(kMostMainPairs, run.pairs - main);
    const std::size_t fresh_now = std::min(kMostFreshPairs, run.fresh_pairs - fresh);
    kPartPasses[step(main_now, fresh_now)](run, main, fresh);
    main += main_now;
    fresh += fresh_now;
  }
  for (std::size_t k = 0; k < run.length; ++k) {
    run.re[k] = run.totals_re[k][0] + run.totals_re[k][1];
    run.im[k] = run.totals_im[k][0] + run.totals_im[k][1];
  }
}

// One pair or kLanes / 2 pairs of sums in memory, from pair p on, one sample's value into them.
template <typename Vector>
TIDEWELL_LANES void take_one(const BinsInMemory& bins, std::size_t p, double value, Vector& new_re, Vector& new_im) {
  Vector rotation_re, rotation_im, weight_re, weight_im, re, im;
  std::memcpy(&rotation_re, bins.rotation_re + p, sizeof(Vector));
  std::memcpy(&rotation_im, bins.rotation_im + p, sizeof(Vector));
  std::memcpy(&weight_re, bins.weight_re + p, sizeof(Vector));
  std::memcpy(&weight_im, bins.weight_im + p, sizeof(Vector));
  std::memcpy(&re, bins.sum_re + p, sizeof(Vector));
  std::memcpy(&im, bins.sum_im + p, sizeof(Vector));
  Vector lanes;
  if constexpr (sizeof(Vector) == sizeof(Lanes)) {
    lanes = splat(value);
  } else {
    lanes = BinPair{value, value};
  }
  new_re = (rotation_re * re - rotation_im * im) + weight_re * lanes;
  new_im = (rotation_re * im + rotation_im * re) + weight_im * lanes;
  std::memcpy(bins.sum_re + p, &new_re, sizeof(Vector));
  std::memcpy(bins.sum_im + p, &new_im, sizeof(Vector));
}

// One sample, its change to the window and its value, into kMain pairs of sliding sums and kFresh
// pairs of fresh ones in memory, or, for kMain and kFresh of zero, into as many as the run has
// (which the loops then count at run time); and its analytic value, real and imaginary part.
template <std::size_t kMain, std::size_t kFresh>
TIDEWELL_LANES_STEP BinPair bin_one(const BinRun& run, double change, double x) {
  // What the loops need of the run is copied first: the sums they store could otherwise be the
  // run's own fields.
  const std::size_t pairs = kMain + kFresh > 0 ? kMain : run.pairs;
  const std::size_t fresh_pairs = kMain + kFresh > 0 ? kFresh : run.fresh_pairs;
  const BinsInMemory main = run.bins;
  const BinsInMemory fresh = {run.bins.rotation_re + run.fresh_first,
                              run.bins.rotation_im + run.fresh_first,
                              run.bins.weight_re + run.fresh_first,
                              run.bins.weight_im + run.fresh_first,
                              run.fresh_re,
                              run.fresh_im};
  BinPair total_re = {0.0, 0.0};
  BinPair total_im = {0.0, 0.0};
  std::size_t p = 0;
  for (; p + kPairsPerLanes <= pairs; p += kPairsPerLanes) {
    Lanes new_re;
    Lanes new_im;
    take_one(main, p, change, new_re, new_im);
    for (std::size_t h = 0; h < kPairsPerLanes; ++h) {
      total_re += half(new_re, h);
      total_im += half(new_im, h);
    }
  }
  for (; p < pairs; ++p) {
    BinPair new_re;
    BinPair new_im;
    take_one(main, p, change, new_re, new_im);
    total_re += new_re;
    total_im += new_im;
  }
  p = 0;
  for (; p + kPairsPerLanes <= fresh_pairs; p += kPairsPerLanes) {
    Lanes new_re;
    Lanes new_im;
    take_one(fresh, p, x, new_re, new_im);
  }
  for (; p < fresh_pairs; ++p) {
    BinPair new_re;
    BinPair new_im;
    take_one(fresh, p, x, new_re, new_im);
  }
  return BinPair{total_re[0] + total_re[1], total_im[0] + total_im[1]};
}

using BinOneStep = BinPair (*)(const BinRun&, double, double);

template <std::size_t... kIndex>
constexpr std::array<BinOneStep, sizeof...(kIndex)> bin_one_table(std::index_sequence<kIndex...>) {
  return {&bin_one<kIndex / (kMostFreshPairs + 1), kIndex % (kMostFreshPairs + 1)>...};
}

// The same as bin_sums for a run of one sample, with the sums left in memory: for the per-sample
// path, where setting up a pass's registers would cost more than it saves.
TIDEWELL_LANES_STEP BinPair bin_sample(const BinRun& run, double change, double x) {
  constexpr std::size_t kSteps = (kMostMainPairs + 1) * (kMostFreshPairs + 1);
  static constexpr std::array<BinOneStep, kSteps> kShapes = bin_one_table(std::make_index_sequence<kSteps>());
  if (run.pairs <= kMostMainPairs && run.fresh_pairs <= kMostFreshPairs && run.pairs + run.fresh_pairs > 0) {
    return kShapes[run.pairs * (kMostFreshPairs + 1) + run.fresh_pairs](run, change, x);
  }
  return bin_one<0, 0>(run, change, x);
}
