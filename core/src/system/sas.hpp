// The secure attention sequence (Ctrl+Alt+Del) that a service performs for the
// console session: SendSAS of the sas library.
//
// Stateless. On Linux there is no such sequence; the stand-in records each
// call as one line in "send-sas.log" in the machine data folder, so that the
// calls can be counted.
#pragma once

namespace zelk::system::sas {

// Sends the sequence; `as_user` is false when the caller is a service. The
// system reports nothing back.
void send_sas(bool as_user);

}  // namespace zelk::system::sas
