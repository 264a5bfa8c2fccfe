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
