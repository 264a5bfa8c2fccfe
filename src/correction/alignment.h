#pragma once

// A system of speakers at one seat: when each channel's sound arrives, how
// loud it is, whether it is wired the wrong way round, and what delay, gain
// and polarity bring them together; and a subwoofer's delay and polarity
// against the mains about their crossover, judged over the seats measured.
// Every measurement of one call shares one timing reference: its impulse
// response starts at the same instant of the playback (measure() with a
// referenceChannel gives that).

#include <vector>

#include "common/cancel.h"
#include "correction/seats.h"
#include "dsp/signal_vector.h"

namespace quorvex {

inline constexpr double kSpeedOfSound = 343.0;  // m/s, at about 20 degrees C

struct AlignmentRequest {
  std::vector<SeatMeasurement> channels;
  // The band whose mean level is a channel's level.
  double lowHz = 500.0;
  double highHz = 2000.0;
};

struct ChannelAlignment {
  double arrivalMs = 0.0;  // the direct sound, from the timing reference
  double distanceM = 0.0;  // arrivalMs at kSpeedOfSound
  double levelDb = 0.0;    // mean power in the band, dB of the response
  bool inverted = false;   // the direct sound's first lobe is negative
  // 1 where the direct sound is one lobe, 0 where the opposite lobe is as
  // large: below about 0.3 the polarity is a guess.
  double polarityConfidence = 0.0;
  double delayMs = 0.0;  // to add, so that every channel arrives with the latest
  double gainDb = 0.0;   // to add (never above 0), so that each is as loud as the quietest
};

struct AlignmentResult {
  std::vector<ChannelAlignment> channels;
};

// Throws std::invalid_argument for no channel, a measurement the design
// would refuse, channels at different rates, or a band outside them.
void validateAlignment(const AlignmentRequest& request);
AlignmentResult alignChannels(const AlignmentRequest& request);

struct SubwooferRequest {
  // The same seats in the same order: mains[i] and subs[i] at seat i.
  std::vector<SeatMeasurement> mains;
  std::vector<SeatMeasurement> subs;
  double crossoverHz = 80.0;
  // Linkwitz-Riley, 12, 24 or 48 dB an octave: the mains high-passed, the
  // subwoofer low-passed at crossoverHz.
  int slopeDbPerOctave = 24;
  double maxDelayMs = 20.0;  // searched either way
  // The corrections as they will play, the crossover's halves in them (both
  // or neither): the sum is judged through them in place of the halves alone.
  SignalVector mainsFilter;
  SignalVector subsFilter;
};

struct SubwooferResult {
  double delayMs = 0.0;  // to add to the subwoofer; negative: delay the mains instead
  bool inverted = false;
  // The sum at the seats (mean power) with the crossover, the delay and the
  // polarity; and with the delay the arrivals alone suggest, in polarity.
  SignalVector freqs, predictedDb, naiveDb;
  double naiveDelayMs = 0.0;
  // The largest dip of the sum below the two parts added in phase, over an
  // octave about the crossover (dB, mean over the seats): chosen and naive.
  double dipDb = 0.0;
  double naiveDipDb = 0.0;
};

// Throws std::invalid_argument for seats that do not pair, a measurement the
// design would refuse, two rates, or a crossover, slope or delay outside its range.
void validateSubwoofer(const SubwooferRequest& request);
SubwooferResult alignSubwoofer(const SubwooferRequest& request);

// Several subwoofers as one: a delay, gain and polarity each, chosen so that
// their sum varies least from seat to seat over the low end (and stays
// smooth across it), as the seats measured say.
struct SubwoofersRequest {
  // subs[k][s]: subwoofer k at seat s; every one at the same seats, in order.
  std::vector<std::vector<SeatMeasurement>> subs;
  double lowHz = 20.0;
  double highHz = 120.0;
  double maxDelayMs = 10.0;  // each, either way against the first
  double maxGainDb = 6.0;    // each, either way against the first
};

struct SubwooferSetting {
  double delayMs = 0.0;  // whole samples, the earliest at 0
  double gainDb = 0.0;   // the loudest at 0
  bool inverted = false;
};

struct SubwoofersResult {
  std::vector<SubwooferSetting> subwoofers;
  // At each frequency of the band the standard deviation of the seats'
  // levels (dB), its mean over the band: all at 0 ms and 0 dB (before),
  // with the settings (after), and with the delays that line up the
  // arrivals alone (naive).
  double spreadBeforeDb = 0.0;
  double spreadAfterDb = 0.0;
  double naiveSpreadDb = 0.0;
  SignalVector freqs;
  std::vector<SignalVector> seatsBeforeDb;  // each seat's level, all at 0 ms and 0 dB
  std::vector<SignalVector> seatsAfterDb;   // with the settings
  // Each seat's sum with the settings: the one subwoofer a correction is
  // designed for, on the first's timing.
  std::vector<SeatMeasurement> combined;
};

void validateSubwoofers(const SubwoofersRequest& request);
SubwoofersResult alignSubwoofers(const SubwoofersRequest& request,
                                 const CancelToken* cancel = nullptr);

}  // namespace quorvex
