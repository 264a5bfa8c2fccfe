// Forced into RtAudio.cpp when QUORVEX_WASAPI_AUDIOCLIENT3 is OFF. RtAudio
// 6.0.1 opens shared-mode streams through IAudioClient3 whenever an endpoint
// offers it and has no fallback when its calls fail (Wine 8 answers
// GetSharedModeEnginePeriod with E_NOTIMPL). Asking for it under the null
// interface ID, as RtAudio itself does with SDKs that lack it, makes every
// endpoint refuse it, so streams open through IAudioClient::Initialize.
#pragma once

// The headers RtAudio.cpp includes before audioclient.h, in its order.
#include <windows.h>
#ifndef INITGUID
#define INITGUID
#endif
#include <mfapi.h>
#include <mferror.h>
#include <mfplay.h>
#include <mftransform.h>
#include <wmcodecdsp.h>
// Last, as in RtAudio.cpp: ahead of the Media Foundation headers, its
// ksmedia.h and their strmif.h both define TIMECODE_SAMPLE.
#include <audioclient.h>

#define IAudioClient3 QuorvexNoAudioClient3

MIDL_INTERFACE("00000000-0000-0000-0000-000000000000") QuorvexNoAudioClient3 : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetSharedModeEnginePeriod(const WAVEFORMATEX*, UINT32*, UINT32*,
                                                              UINT32*, UINT32*) = 0;
  virtual HRESULT STDMETHODCALLTYPE InitializeSharedAudioStream(DWORD, UINT32, const WAVEFORMATEX*,
                                                                LPCGUID) = 0;
};
#ifdef __CRT_UUID_DECL
__CRT_UUID_DECL(QuorvexNoAudioClient3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
#endif
