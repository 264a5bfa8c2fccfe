/// <reference types="node" />
// Types of the compiled module that index.js loads; the functions are native.

/** An audio device as RtAudio lists it. */
export interface AudioDevice {
  /** RtAudio ID (129, 130, ... in list order); what startSweep takes. */
  id: number;
  /** The device name as UTF-8 bytes; `nameRaw.toString()` gives the text. */
  nameRaw: Buffer;
  /** Number of capture channels (0 for a playback-only device). */
  inputChannels: number;
  /** Number of playback channels (0 for a capture-only device). */
  outputChannels: number;
  /** Whether this is the system's default output. */
  isDefaultOutput: boolean;
  /** Whether this is the system's default input. */
  isDefaultInput: boolean;
}

/** Test signal code for startSweep; any other number plays the sweep too. */
export type SignalType =
  /** 0: exponential sweep 10 Hz to 21.6 kHz; mic and ref come back as impulse responses. */
  | 0
  /** 1: pink noise. */
  | 1
  /** 2: white noise. */
  | 2
  /** 3: band noise 30 to 80 Hz. */
  | 3
  /** 4: band noise 500 to 2000 Hz. */
  | 4
  /** 5: multitone. */
  | 5;

/** What startSweep resolves with. */
export interface SweepResult {
  /** Input channel 1: the impulse response for the sweep, else the averaged recording. */
  mic: Float64Array;
  /** Input channel 2, present only when captureRef was true. */
  ref?: Float64Array;
  /** Delay of the FIR filter in samples, (taps - 1) / 2, removed from the recordings; 0 without one. */
  firDelay: number;
  /** Same as firDelay. */
  preRoll: number;
  /** Same as firDelay. */
  postRoll: number;
  /** Length of the test signal in samples before filtering. */
  sweepLen: number;
  /** Always 48000. */
  sampleRate: number;
  /** True when the filter delay exceeds half the unfiltered signal. */
  warned: boolean;
}

/** startSweep's result when captureRef was true: ref is always there. */
export interface SweepResultWithRef extends SweepResult {
  /** Input channel 2, the reference recording (impulse response for the sweep). */
  ref: Float64Array;
}

/** What computeWavelet resolves with. */
export interface WaveletMap {
  /** Levels in dB relative to the strongest cell; z[i * numTimes + j] is frequency i at instant j. */
  z: Float64Array;
  /** Analysis instants in seconds, one every 15 samples. */
  times: Float64Array;
  /** The 80 log-spaced frequencies in Hz, from 40 Hz to min(0.45 * sampleRate, 20 kHz). */
  freqs: Float64Array;
  /** Number of frequencies (80). */
  numFreqs: number;
  /** Number of instants (at least 1). */
  numTimes: number;
}

/** FIR window: "hann", "hamming", "blackman"; any other string is rectangular. */
export type FirWindow = 'hann' | 'hamming' | 'blackman' | (string & {});

/** What generateFirLite returns. */
export interface FirResult {
  /** The linear-phase FIR taps; odd length, delay (numTaps - 1) / 2 samples. */
  fir: Float64Array;
  /** Hybrid mode: two low-pass biquads, b0 b1 b2 a1 a2 each (a0 = 1); empty otherwise. */
  iirBass: Float64Array;
  /** The sample rate the filter was designed for. */
  sampleRate: number;
  /** Taps in effect: numTaps made odd, at least 3. */
  numTaps: number;
  /** Crossover frequency in Hz in effect. */
  crossoverFreq: number;
  /** Whether the range below the crossover was left to iirBass. */
  hybridMode: boolean;
}

/** Lists the audio devices in RtAudio's order; [] when there is none. */
export function getAudioDevices(): AudioDevice[];

/** Plays a test signal on outId and records inId at 48000 Hz for `averages` passes (at least 1); rejects with the module's German error texts. */
export function startSweep(
  outId: number,
  inId: number,
  durationSec: number,
  signalType: SignalType,
  averages: number,
  captureRef: true,
  filter?: Float64Array,
): Promise<SweepResultWithRef>;
/** Plays a test signal on outId and records inId at 48000 Hz for `averages` passes (at least 1); rejects with the module's German error texts. */
export function startSweep(
  outId: number,
  inId: number,
  durationSec: number,
  signalType: SignalType,
  averages: number,
  captureRef: boolean,
  filter?: Float64Array,
): Promise<SweepResult>;

/** Morlet level map (80 rows, one column every 15 samples) of a signal, computed off the main thread. */
export function computeWavelet(signal: Float64Array, sampleRate: number): Promise<WaveletMap>;

/** Designs a linear-phase FIR inverting `mags` (dB at `freqs` Hz) over 20 Hz-20 kHz; defaults 150 Hz, hybrid, 9 dB; throws plain Errors. */
export function generateFirLite(
  freqs: Float64Array,
  mags: Float64Array,
  sampleRate: number,
  numTaps: number,
  window: FirWindow,
  crossoverFreq?: number,
  hybridMode?: boolean,
  maxBoostDb?: number,
): FirResult;

/** Options of measure(); only `output` and `input` are required. */
export interface MeasureOptions {
  /** Playback device ID (from getAudioDevices). */
  output: number;
  /** Capture device ID. */
  input: number;
  /** Sweep length in seconds, 0.5 to 60; default 5. */
  durationSec?: number;
  /** Passes to average, 1 to 32; default 1. */
  passes?: number;
  /** Sweep peak at the output in dBFS, -80 to 0; default -6. */
  level?: number;
  /** Decay recorded after the sweep ends, in seconds, 0.1 to 10; or 'auto' (the default): recording goes on after the first sweep until the decay has met its end (60 dB below its start, or the noise floor), 10 s at most, and every pass records that tail. */
  tailSec?: number | 'auto';
  /** Extra passes allowed to replace rejected ones, 0 to 32; default 2. */
  retries?: number;
  /** Input channel to record, from 1; default 1. */
  inputChannel?: number;
  /** Output channels (from 1) that play the sweep; the others play silence. Default: every channel of the stream, a stereo pair at most. */
  outputChannels?: number[];
  /** An input channel (from 1) that records the output electrically (it must record one of outputChannels): `ir` then starts at the reference's arrival and `latency` is the delay from it to inputChannel, steady from call to call. */
  referenceChannel?: number;
  /** The measurement microphone's response (see parseCalibration), taken off every level reported at a frequency; the IR is divided by it too. */
  calibration?: Calibration;
  /** 44100, 48000, 88200 or 96000; default 48000. A device that cannot stream at it is refused, naming the rate. */
  sampleRate?: 44100 | 48000 | 88200 | 96000;
  /** An FIR at sampleRate applied to the sweep as played: the result is the system with it (a correction in the loop), at the filter's own gain. */
  filter?: Float64Array | ArrayLike<number>;
  /** Without a loopback, an acoustic timing reference: this output channel's sweep is played first and the measured outputChannels' after its decay, heard by the same microphone; time zero is 10 ms before its direct sound (so a nearer speaker arrives before it), the same for every channel measured against it. outputChannels: the channels measured, or this channel alone. A filter applies to the measured channels (measuring the timing channel alone, its own filtered arrival is the reference, so the filter's delay is not in the latency). Its tailSec (the timing channel's decay) is 1 s unless given; not with referenceChannel, channelFilters, or tailSec 'auto'. */
  timingChannel?: number;
  /** In place of filter, one FIR for each of outputChannels, in their order: speakers played together, each through its own correction (its delay, gain and polarity in it), the result their sum at the microphone. All share one gain, so their balance holds. */
  channelFilters?: ReadonlyArray<Float64Array | ArrayLike<number>>;
  /** Called when each pass starts and about every 100 ms while it plays. */
  onProgress?: (progress: MeasureProgress) => void;
  /** Aborts the measurement: the stream stops and the promise rejects with an AbortError. */
  signal?: AbortSignal;
}

/** Where a measurement is. */
export interface MeasureProgress {
  /** Pass under way, counted from 0 (replacements continue the count). */
  pass: number;
  /** Passes planned so far: the requested count, more once passes are replaced. */
  passes: number;
  /** Share of this pass played, 0 to 1; every pass is first reported at 0. */
  fraction: number;
  /** Passes that stand accepted so far (a pass is judged once it has played). */
  accepted: number;
  /** The latest rejection, "pass N: reason"; null while no pass was rejected. */
  lastRejection: string | null;
}

/** One pass of a measurement, in the order they were made. */
export interface MeasurePass {
  accepted: boolean;
  /** Why the pass was rejected; null when accepted. */
  reason: string | null;
  /** Samples (fractional) against the first accepted pass; NaN when it could not be measured (a pass rejected before any was accepted). */
  delay: number;
}

/** What measure() resolves with. */
export interface Measurement {
  /** The rate asked for: 48000 unless sampleRate said otherwise. */
  sampleRate: number;
  /** Aligned average impulse response: ir[0] is the sweep's first sample played (with referenceChannel: the reference's arrival), the direct sound sits at `latency`, the whole tail follows. */
  ir: Float64Array;
  /** Position of the direct sound in samples (fractional); with referenceChannel, its delay behind the reference. */
  latency: number;
  /** The tail recorded after each sweep, in seconds: tailSec, or the one 'auto' chose. */
  tailSec: number;
  /** With tailSec 'auto', why the tail is as long as it is (the decay fell 60 dB, reached the noise floor, levelled off, was not there, or had not ended by 10 s); null with a tailSec given. */
  tailReason: string | null;
  passes: MeasurePass[];
  /** Whether the recording reached full scale or shows flattened runs at its extremes. */
  clipped: boolean;
  /** Largest input sample of the accepted passes, dBFS. */
  peakInputDbFS: number;
  /** IR peak against the IR's noise, dB: the recording's noise (from the silent lead-in of each pass) through the deconvolution, for the average as returned (n passes: 1/n of one's noise power), or the rounding noise where no response can be, whichever is higher. */
  peakToNoiseDb: number;
  /** The IR's noise against its peak, dB: -peakToNoiseDb. */
  noiseFloorDb: number;
  /** The IR's response, unsmoothed, at 20 Hz * 2^(i/48) up to 20480 Hz; the phase is after removing `latency`, wrapped to +-180. */
  response: { freqs: Float64Array; magnitudeDb: Float64Array; phaseDeg: Float64Array };
  /** Harmonic responses: harmonicsDb[k - 2][i] is Hk at k * freqs[i] in dB against the fundamental at freqs[i] (NaN beyond 23.5 kHz, and NaN where it is not 12 dB above the noise there); THD of the harmonics that can be seen, in percent, NaN where none can. */
  distortion: { freqs: Float64Array; harmonicsDb: [Float64Array, Float64Array, Float64Array, Float64Array]; thdPercent: Float64Array };
  /** Clipping, rejected and replaced passes, a low signal-to-noise ratio and the audio library's diagnostics. */
  warnings: string[];
}

/** Measures output -> input with exponential sweeps (lead-in, sweep, tail), rejecting and replacing bad passes and averaging the aligned rest; bad options throw at once, naming the option. */
export function measure(options: MeasureOptions): Promise<Measurement>;
/** One entry of the package's one table of limits: the range of a numeric option (`channel` holds for inputChannel, referenceChannel and each of outputChannels; `designSampleRate` for the correction's sampleRate; `q` for both ends of qRange), or, with `choices`, the only values it takes. */
export interface MeasureLimit {
  name: string;
  min: number;
  max: number;
  integer: boolean;
  /** What a value is, as the errors say it: "a number of seconds", "an integer", ... */
  kind: string;
  /** The only values taken (sampleRate), when there is such a list. */
  choices?: number[];
}
export namespace measure {
  /** The table of limits every option of the package is checked against. */
  function limits(): MeasureLimit[];
}

/** Fractional-octave smoothing by power average: each point becomes the mean of 10^(dB/10) within +-fraction/2 octave (e.g. 1/6). */
export function smooth(freqs: Float64Array | ArrayLike<number>, magnitudeDb: Float64Array | ArrayLike<number>, fraction: number): Float64Array;

/** Room-acoustic figures of one band (or of the broadband response), from its energy decay. */
export interface DecayFigures {
  /** Nominal mid-band frequency in Hz (63, 125, ...); null for broadband. */
  centerHz: number | null;
  /** Early decay time, s: from a least-squares line over 0 to -10 dB of the decay; null where the decay does not reach -10 dB. */
  edt: number | null;
  /** |correlation| of that line's points: 1 for a straight decay. */
  edtR: number | null;
  /** Reverberation time, s, from -5 to -25 dB; null where the decay does not reach -25 dB. */
  t20: number | null;
  t20R: number | null;
  /** Reverberation time, s, from -5 to -35 dB; null where the decay does not reach -35 dB. */
  t30: number | null;
  t30R: number | null;
  /** Clarity, dB: energy of the first 50 (80) ms over the rest; null where the rest is not recorded (the decay not 10 dB over the noise at 50 (80) ms, or over half of it in the tail continued past truncationSec). */
  c50: number | null;
  c80: number | null;
  /** Definition: share of the energy in the first 50 ms, 0 to 1; null where c50 is. */
  d50: number | null;
  /** Centre time, s from the start. */
  ts: number | null;
  /** Peak of the smoothed band energy over its noise, dB; Infinity when the tail is digital silence. */
  inrDb: number | null;
  /** Where the decay meets the noise (Lundeby), s from the start; null where no decay was found. */
  truncationSec: number | null;
  /** False where the range is short of what the figure needs above the noise (EDT 20 dB, T20 35 dB, T30 45 dB), where the decay at the range's end is not 10 dB over the noise, where moving the range 0.5 dB changes the figure by over 10 % (a knee of the curve), or, in a band, where the figure times the band's width is below 16 (the band filter's own decay is in it). */
  valid: { edt: boolean; t20: boolean; t30: boolean };
  /** The energy decay curve (Schroeder, noise-compensated): s from the start, dB re its start, one point a millisecond. */
  decay: { times: Float64Array; levelsDb: Float64Array };
}

export interface RoomAcousticsOptions {
  /** 'octave' (default): 63 Hz to 8 kHz; 'third': 50 Hz to 10 kHz. IEC 61260-1 class 1 filters on base-ten mid-band frequencies. */
  bands?: 'octave' | 'third';
  /** 'iso' (default): the first sample of the response within 20 dB of its peak; or a sample index. Every band reads its decay from there. */
  start?: 'iso' | number;
  /** Aborts the analysis: the promise rejects with an AbortError. */
  signal?: AbortSignal;
}

/** The figures of roomAcoustics(). */
export interface RoomAcoustics {
  bands: DecayFigures[];
  broadband: DecayFigures;
  /** False for a response with no decay to read (a loopback, an electrical path: less than -80 dB of its energy comes 5 ms or more after its start); every figure is then null. */
  decays: boolean;
}
/** Reverberation, clarity and decay per band from an impulse response, after ISO 3382-1 and -2, computed off the JavaScript thread; bad input throws at the call, naming it. */
export function roomAcoustics(ir: Float64Array | ArrayLike<number>, sampleRate: number, options?: RoomAcousticsOptions): Promise<RoomAcoustics>;

/** A measurement microphone's calibration, or a target curve: levels (dB) at ascending frequencies (Hz). */
export interface Calibration {
  freqs: Float64Array | ArrayLike<number>;
  db: Float64Array | ArrayLike<number>;
  /** Phase in degrees, where the file has it. */
  phaseDeg?: Float64Array | ArrayLike<number>;
  /** From a line such as "Sens Factor =-1.23dB, SERNO: 1234567". */
  sensitivityDb?: number;
}

/** Reads a calibration file: lines of `freq dB` or `freq dB phase` (spaces, tabs, commas or semicolons), comment lines (* # ; // or a quote) and an optional sensitivity line; garbage throws a SyntaxError with its line number. */
export function parseCalibration(text: string): { freqs: Float64Array; db: Float64Array; phaseDeg?: Float64Array; sensitivityDb?: number };
/** Reads a target curve in the same format (frequency and level only). */
export function parseTarget(text: string): { freqs: Float64Array; db: Float64Array };

/** A response on a frequency grid. */
export interface Curve {
  freqs: Float64Array;
  magnitudeDb: Float64Array;
}

/** The average of several measurements (positions) on the grid of the first: mean power ('power', default) or mean dB ('db'). A measure() result stands for its response. */
export function averageResponses(responses: Array<{ freqs: ArrayLike<number>; magnitudeDb: ArrayLike<number> } | Measurement>, options?: { mode?: 'power' | 'db' }): Curve;

/** What a correction aims at: 'flat', 'house' (-0.5 dB an octave about 1 kHz, +6 dB of bass below 120 Hz), a shape, or a curve (see parseTarget). */
export type CorrectionTarget = 'flat' | 'house' | { tiltDbPerOctave?: number; bassDb?: number; bassHz?: number } | { freqs: ArrayLike<number>; db: ArrayLike<number> };

/** One microphone position of a speaker: what measure() and loadMeasurement() return. */
export interface SeatMeasurement {
  ir: Float64Array | ArrayLike<number>;
  sampleRate: number;
  /** Where the direct sound is in ir, in samples (between samples). */
  latency: number;
}

/** What a design reads: several positions of one speaker (or a response given as points), through a window and a smoothing. */
export interface RoomReadingOptions {
  /** One or more positions of one speaker: the design corrects what they share (their mean power, no boost where they disagree). */
  measurements?: readonly SeatMeasurement[];
  /** Or a response as points, e.g. a measure() result's `response` (phaseDeg is used by phase 'mixed'). */
  freqs?: Float64Array | ArrayLike<number>;
  magnitudeDb?: Float64Array | ArrayLike<number>;
  phaseDeg?: Float64Array | ArrayLike<number>;
  /** The points' sample rate, default 48000; with measurements, theirs. */
  sampleRate?: number;
  /** Default 'flat'. Its level is matched to the measurement's mean within the range. */
  target?: CorrectionTarget;
  /** [lowHz, highHz], default [20, 20000]; outside it the correction fades to 0 dB within a third of an octave. */
  range?: readonly [number, number];
  /** 'variable' (default: 1/48 octave below 100 Hz widening to 1/3 above 10 kHz), or an octave fraction 0 (none) to 1, power averaged. */
  smoothing?: 'variable' | number;
  /** Measurements: each impulse response read through a window of this many cycles at each frequency (longer below 100 Hz, 2 ms to 1 s), 1 to 100, default 60; 0 for the whole response. */
  windowCycles?: number;
  /** Aborts the job: the promise rejects with an AbortError. */
  signal?: AbortSignal;
}

export interface CorrectionOptions extends RoomReadingOptions {
  /** FIR length, 64 to 262144; default 32768. */
  taps?: number;
  /** 'minimum' (default, no pre-ringing), 'linear' (centred at (taps - 1) / 2), or 'mixed': minimum phase plus the steady excess phase undone below mixedBelowHz, delayed by as much as undoing it rings before its peak; it falls back to minimum phase, with a warning naming both predictions, where it would be worse. */
  phase?: 'minimum' | 'linear' | 'mixed';
  /** Largest boost, 0 (cut only) to 30 dB; default 6. Held by the whole filter at every frequency within the range. */
  maxBoostDb?: number;
  /** Largest cut, 0 to 60 dB; default 24. */
  maxCutDb?: number;
  /** Phase 'mixed': the excess phase is corrected below this, within the range; default 300. */
  mixedBelowHz?: number;
  /** A crossover's half carried by the filter (Linkwitz-Riley, slope 12, 24 or 48 dB an octave, default 24; hz 20 to 500): the mains' high-pass or a subwoofer's low-pass, put in after the correction is designed within its limits; target and predicted carry it too, and residualDb stops 12/slope of an octave beyond the crossover (the half about 14 dB down); a filter too short for the half is warned of. */
  crossover?: { type: 'highpass' | 'lowpass'; hz: number; slope?: 12 | 24 | 48 };
}

/** Each measured position with the correction, read as the design reads it. */
export interface SeatPrediction {
  predicted: Curve;
  /** Its rms deviation from the target within the range at 1/6 octave. */
  residualDb: number;
}

export interface Correction {
  fir: Float64Array;
  sampleRate: number;
  /** The phase in effect: 'mixed' asked may be 'minimum' (see warnings). */
  phase: 'minimum' | 'linear' | 'mixed';
  /** Where the filter's main peak is meant to be: 0, (taps - 1) / 2 rounded down, or the mixed phase's pre-delay. */
  delaySamples: number;
  /** Gain (<= 0, in 0.1 dB steps) that keeps a full-scale sine within full scale after fir, steady and switched on at any instant; not in fir. */
  preampDb: number;
  /** The target on the design's grid, level-matched. */
  target: Curve;
  /** The positions' mean with fir applied, read as the design reads it. */
  predicted: Curve;
  /** The positions' mean as the design read it. */
  measured: Curve;
  /** predicted's rms deviation from the target within the range at 1/6 octave: what a verification read the same way measures. */
  residualDb: number;
  /** One for each measurement (none for a response given as points). */
  seats: SeatPrediction[];
  warnings: string[];
}

/** An FIR that brings measured positions toward a target, designed off the JavaScript thread; bad options throw at the call, naming the option. */
export function designCorrection(options: CorrectionOptions): Promise<Correction>;

export interface ParametricFilter {
  type: 'peaking' | 'lowshelf' | 'highshelf';
  freq: number;
  gainDb: number;
  q: number;
}

/** Up to maxFilters cookbook biquads (R. Bristow-Johnson), rounded as the text form writes them (4 digits of Fc, 0.1 dB, Q to 0.01), strongest first; no two of a kind within a twelfth of an octave, shelves only cutting. */
export interface ParametricEq {
  /** What keeps a full-scale sine within full scale through the filters, steady and switched on (<= 0). */
  preampDb: number;
  /** The fit's free overall gain: the level the corrected response sits at against the level-matched target; a level, not a filter. */
  gainDb: number;
  filters: ParametricFilter[];
  target: Curve;
  predicted: Curve;
  measured: Curve;
  residualDb: number;
  seats: SeatPrediction[];
  warnings: string[];
}

/** Fits parametric filters, deterministically, to bring measured positions toward a target within the range; maxBoostDb and maxCutDb hold for the whole chain at every frequency within it, and it stays within 0.5 dB of 0 beyond it. */
export function fitParametricEq(options: Omit<CorrectionOptions, 'taps' | 'phase' | 'mixedBelowHz' | 'crossover'> & { maxFilters?: number; qRange?: [number, number] }): Promise<ParametricEq>;

/** The positions as a design reads them, and their deviation from the target: what a correction's verification compares with its prediction. */
export function roomResponse(options: RoomReadingOptions): Promise<Curve & { target: Curve; residualDb: number; largestDb: number; seats: Array<Curve & { residualDb: number }> }>;

/** The text most equalisers import: "Preamp: -6.2 dB", then "Filter 1: ON PK Fc 63 Hz Gain -6.0 dB Q 4.00" (LSC, HSC for shelves). */
export function formatParametricEq(fit: { preampDb: number; filters: ParametricFilter[] }): string;

/** Writes a WAV file (written to a temporary name and renamed): 'float32' (default), 'pcm24', 'pcm16' or 'float64'; PCM refuses samples beyond full scale (full scale itself takes the top code), float32 what it cannot hold, and a detached array. */
export function writeWav(path: string, channels: Array<Float64Array | ArrayLike<number>> | Float64Array, sampleRate: number, options?: { format?: 'float32' | 'pcm24' | 'pcm16' | 'float64' }): void;
/** Reads PCM (8 to 32 bits) and float (32, 64 bits) WAV files, plain or extensible. */
export function readWav(path: string): { sampleRate: number; channels: Float64Array[]; warnings: string[] };
/** Writes a measure() result into dir as measurement.json and ir.wav (64-bit float); loadMeasurement reads it back exactly. */
export function saveMeasurement(dir: string, result: Measurement): void;
export function loadMeasurement(dir: string): Measurement;

/** One channel of a system at the seat, from one timing reference. */
export interface ChannelAlignment {
  /** To add to this channel, so that every channel arrives with the latest. */
  delayMs: number;
  /** To add to this channel (never above 0), so that each is as loud as the quietest. */
  gainDb: number;
  /** Its direct sound's largest lobe is negative: the channel is wired the wrong way round. */
  inverted: boolean;
  /** 1 where the direct sound is one lobe, 0 where the opposite lobe is as large; below about 0.3 the polarity is a guess. */
  polarityConfidence: number;
  /** The direct sound (the measurement's latency) from the timing reference, in ms. */
  arrivalMs: number;
  /** arrivalMs at 343 m/s: with a loopback reference, the speaker's distance plus the converters' own delay. */
  distanceM: number;
  /** Mean power over the band, dB of the response (dB SPL where the measurement is calibrated). */
  levelDb: number;
}
/** Each channel's arrival, level and polarity at the seat, and the delay and gain that bring them together: one measure() result a channel, all from one timing reference (measure() with a referenceChannel). band: the level's, default [500, 2000] Hz. */
export function alignChannels(measurements: readonly SeatMeasurement[], options?: { band?: readonly [number, number]; signal?: AbortSignal }): Promise<{ channels: ChannelAlignment[]; speedOfSound: number }>;
/** A subwoofer's delay and polarity against the mains about their crossover (Linkwitz-Riley, slope 12, 24 or 48 dB an octave, default 24; crossoverHz default 80; searched within maxDelayMs, default 20), judged over the seats: mains[i] and subs[i] measured at seat i from one timing reference. delayMs is the delay to add to the subwoofer, negative meaning the mains are delayed instead; predicted is the sum at the seats (mean power); dipDb the largest dip of the sum below the two added in phase over an octave about the crossover; naive the same with the delay the arrivals alone suggest. */
export function alignSubwoofer(
  mains: readonly SeatMeasurement[],
  subs: readonly SeatMeasurement[],
  options?: {
    crossoverHz?: number;
    slope?: 12 | 24 | 48;
    maxDelayMs?: number;
    /** The corrections as they will play, the crossover's halves in them (designCorrection with crossover), both or neither: the sum is judged through them in place of the halves alone. */
    mainsFilter?: Float64Array | ArrayLike<number>;
    subsFilter?: Float64Array | ArrayLike<number>;
    signal?: AbortSignal;
  },
): Promise<{ delayMs: number; inverted: boolean; predicted: Curve; dipDb: number; naive: Curve & { delayMs: number; dipDb: number } }>;

/** Several subwoofers as one (subs[k][i]: subwoofer k at seat i, 2 to 8 subwoofers, one timing reference): a delay (whole samples, the earliest 0), gain (the loudest 0 dB) and polarity each, chosen so that their sum over band (default [20, 120] Hz) varies least from seat to seat and stays smooth; searched within maxDelayMs (default 10) and maxGainDb (default 6) of the first. spreadDb: the mean over the band of the seats' standard deviation (dB), before (all at 0 ms, 0 dB), after, and with the arrivals lined up alone (naive). combined: each seat's sum with the settings, the one subwoofer to design a correction for and align with the mains. */
export function alignSubwoofers(
  subs: ReadonlyArray<readonly SeatMeasurement[]>,
  options?: { band?: readonly [number, number]; maxDelayMs?: number; maxGainDb?: number; signal?: AbortSignal },
): Promise<{
  subwoofers: { delayMs: number; gainDb: number; inverted: boolean }[];
  spreadDb: { before: number; after: number; naive: number };
  seats: { before: Curve[]; after: Curve[] };
  combined: SeatMeasurement[];
}>;

/** A channel of a convolver's configuration: its name, its filter, and what an alignment sets (delayMs 0 to 1000, gainDb -120 to 40, one common preamp keeping the loudest at 0 dB; inverted). */
export interface ConvolverChannel {
  name: string;
  file: string;
  delayMs?: number;
  gainDb?: number;
  inverted?: boolean;
}

/** The text of a configuration that loads one filter a channel: BruteFIR (input/output: {alsa} or {file}; the WAV files must exist; complete, so it runs with -nodefault; a WAV with a chunk after its samples that BruteFIR would read as taps is refused), CamillaDSP 3 or 4 (`version`, default 3; capture/playback devices), Equalizer APO, or a PipeWire filter-chain sink. Channel names are letters, digits, '_', '.' or '-'. */
export function convolverConfig(
  engine: 'brutefir',
  options: { sampleRate: number; channels: ConvolverChannel[]; input?: { alsa: string } | { file: string }; output?: { alsa: string } | { file: string } },
): string;
export function convolverConfig(
  engine: 'camilladsp',
  options: {
    sampleRate: number;
    channels: ConvolverChannel[];
    version?: 3 | 4;
    capture?: { type?: 'Alsa' | 'Pulse' | 'Jack' | 'Wasapi' | 'CoreAudio' | 'Bluez'; device: string };
    playback?: { type?: 'Alsa' | 'Pulse' | 'Jack' | 'Wasapi' | 'CoreAudio' | 'Bluez'; device: string };
  },
): string;
export function convolverConfig(engine: 'equalizerapo' | 'pipewire', options: { sampleRate: number; channels: ConvolverChannel[] }): string;

/** A device as listAudioDevices() gives it: getAudioDevices()'s fields, its name as text, and the rates the audio library lists for it. */
export interface ListedDevice extends AudioDevice {
  name: string;
  /** Rates the library lists; [] where it lists none. */
  sampleRates: number[];
  /** The rate the library prefers for the device (the rate it runs at, where the platform says); null where it names none. */
  preferredSampleRate: number | null;
}
/** The audio devices, listed off the JavaScript thread (a slow audio service holds nothing): [] and a process warning when the service does not answer within 3 s. */
export function listAudioDevices(options?: { signal?: AbortSignal }): Promise<ListedDevice[]>;

/** One channel's level over one frame's period. */
export interface ChannelLevel {
  /** Largest |sample|, dBFS; -400 for digital silence. */
  peakDbFS: number;
  /** Rms over the period, dBFS; -400 for digital silence. */
  rmsDbFS: number;
  /** Whether the peak reached -0.3 dBFS, as measure() judges clipping. */
  clipped: boolean;
}
/** One frame of monitorLevels(). */
export interface LevelFrame {
  /** Seconds of the stream at the end of the frame's period. */
  time: number;
  /** One per input channel asked for, in that order. */
  channels: ChannelLevel[];
  /** Frames lost so far because the consumer was slower than the stream (the oldest go first). */
  drops: number;
}
/** A stream that runs until stopped: an async iterable of its frames. */
export interface FrameStream<F> extends AsyncIterableIterator<F> {
  /** Ends the stream (twice is once); resolves once the device is let go of. Breaking out of a for-await loop does the same. */
  stop(): Promise<void>;
}
export interface MonitorLevelsOptions {
  /** Capture device ID. */
  input: number;
  /** Input channel (from 1), or several; default 1. */
  inputChannel?: number | number[];
  /** 44100, 48000, 88200 or 96000; default 48000. */
  sampleRate?: 44100 | 48000 | 88200 | 96000;
  /** Frames a second, 1 to 50; default 10. */
  framesPerSecond?: number;
  /** Ends the stream: the next frame asked for rejects with an AbortError. */
  signal?: AbortSignal;
}
/** An input level meter: peak, rms and clipping of each input channel a few times a second, while it runs. It takes its turn on the device like a measurement: one that waits for the device starts when the meter stops. */
export function monitorLevels(options: MonitorLevelsOptions): FrameStream<LevelFrame>;

export interface LiveOptions {
  /** The microphone's device and channel (default 1). */
  input: number;
  inputChannel?: number;
  /** The device that plays the stimulus, on outputChannels (default [1]); the stimulus as played is the reference. */
  output?: number;
  outputChannels?: number[];
  /** 'pink' (default), 'periodic-pink' (its period the longest block, 65536 samples: every block holds its whole spectrum), or 'none' (with a referenceChannel). */
  stimulus?: 'pink' | 'periodic-pink' | 'none';
  /** An input channel carrying the reference (program material, a console's feed) instead of a stimulus. */
  referenceChannel?: number;
  /** The stimulus's rms in dBFS, default -20. */
  level?: number;
  /** 44100, 48000 (default), 88200 or 96000. */
  sampleRate?: number;
  /** Analyzer bands to an octave (base 2, IEC 61260-1), default 3. */
  bands?: 1 | 3 | 6 | 12 | 24;
  /** Default 'Z'. */
  weighting?: 'A' | 'C' | 'Z';
  /** IEC 61672-1: fast 125 ms (default), slow 1 s. */
  timeWeighting?: 'fast' | 'slow';
  /** The microphone's response (as parseCalibration gives it) taken off the bands and the transfer function; with sensitivityDbFS, the level in dBFS that 94 dB SPL reads, levels in dB SPL. */
  calibration?: { freqs?: ArrayLike<number>; db?: ArrayLike<number>; sensitivityDbFS?: number };
  /** The transfer function over the last N blocks of each length (default 16), or 'exponential' with averagingSec (default 2). */
  averaging?: number | 'exponential';
  averagingSec?: number;
  /** Default 10. */
  framesPerSecond?: number;
  signal?: AbortSignal;
}
/** One frame of live(). */
export interface LiveFrame {
  /** Seconds of the stream at the end of the frame's period. */
  time: number;
  /** The microphone over the frame's period, unweighted. */
  input: { peakDbFS: number; rmsDbFS: number; clipped: boolean };
  /** The analyzer: band levels (weighted, time-weighted), the overall level at the frame's end (level) and since the start (leq). */
  rta: { centersHz: Float64Array; levelsDb: Float64Array; unit: 'dBFS' | 'dB SPL'; leq: number; level: number; weighting: 'A' | 'C' | 'Z'; timeWeighting: 'fast' | 'slow' };
  /** From the reference to the microphone, 48 points an octave from 20 Hz, each read from the shortest block whose bins lie 1/24 octave apart there (65536, 16384 or 4096 samples at 48 kHz); null until every block length has been averaged once. */
  transfer: { freqs: Float64Array; magnitudeDb: Float64Array; phaseDeg: Float64Array; coherence: Float64Array; averaged: number } | null;
  /** How far the microphone lags the reference, found by cross-correlation and taken off the phase; null with no reference or none found yet. With 'periodic-pink', modulo its period. */
  delaySamples: number | null;
  drops: number;
}
/** The live analysis: a sound level meter and a real-time analyzer on the microphone and, with a reference (the stimulus as played, or referenceChannel), the transfer function with its coherence, until stopped. */
export function live(options: LiveOptions): FrameStream<LiveFrame>;
