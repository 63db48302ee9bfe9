// The company commands: "get_company" (the record from the settings, with a
// sync pass started in the background) and "update_company" (stores "data",
// queues and launches its upload, answers the record with "id" set to the
// "id" argument). Both answer the record as a JSON object with every key in
// its declared order, null for what is absent.
//
// `register_company_commands` is called once by the set-up step, before the
// first dispatch; any thread.
#pragma once

namespace belmo::commands {

void register_company_commands();

}  // namespace belmo::commands
