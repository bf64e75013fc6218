// libcups, loaded on first use. Most agents never list or print to a CUPS
// queue, and linking it would map some thirty libraries into every agent
// at start-up; loaded on demand it costs nothing until a "usb" job or a
// printer list asks for it.
#pragma once

#include <cups/cups.h>

namespace printagent::printer {

// The functions of libcups this package calls, with their own signatures.
struct LibCups {
  decltype(&::cupsSetPasswordCB2) cupsSetPasswordCB2;
  decltype(&::cupsServer) cupsServer;
  decltype(&::cupsEncryption) cupsEncryption;
  decltype(&::cupsLastError) cupsLastError;
  decltype(&::cupsLastErrorString) cupsLastErrorString;
  decltype(&::cupsDoRequest) cupsDoRequest;
  decltype(&::cupsCreateJob) cupsCreateJob;
  decltype(&::cupsCancelJob2) cupsCancelJob2;
  decltype(&::cupsStartDocument) cupsStartDocument;
  decltype(&::cupsWriteRequestData) cupsWriteRequestData;
  decltype(&::cupsFinishDocument) cupsFinishDocument;
  decltype(&::httpConnect2) httpConnect2;
  decltype(&::httpClose) httpClose;
  decltype(&::httpAssembleURI) httpAssembleURI;
  decltype(&::ippPort) ippPort;
  decltype(&::ippNewRequest) ippNewRequest;
  decltype(&::ippAddString) ippAddString;
  decltype(&::ippDelete) ippDelete;
  decltype(&::ippFirstAttribute) ippFirstAttribute;
  decltype(&::ippNextAttribute) ippNextAttribute;
  decltype(&::ippGetName) ippGetName;
  decltype(&::ippGetString) ippGetString;
  decltype(&::ippGetCount) ippGetCount;
  decltype(&::ippGetInteger) ippGetInteger;
  decltype(&::ippAddStrings) ippAddStrings;
};

// The library, loaded by the first call; null when it is not installed or
// lacks one of the functions.
const LibCups* libcups();

}  // namespace printagent::printer
