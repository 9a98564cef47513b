// The registration of the WebCertificate kind.
#pragma once

namespace va {

class SourceFactory;

// Installs the kind's row: its reader, render and run.
void register_web_certificate(SourceFactory& factory);

}  // namespace va
