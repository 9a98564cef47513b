// The script tables that reach devices: `ssh` (commands over SSH), `ping`
// (ICMP echo and TCP connection checks), `snmp` (GET, GETBULK and walks) and
// `wmi` (queries through the remote-WMI program, query building). Each adds
// its table to the API description; `describe_api` calls them.
#pragma once

#include "script/src/api/api.hpp"

namespace va::script {

// ssh.exec, ssh.connect and the SshClient userdata with its method exec.
void add_ssh_module(ApiBuilder& api);
// ping.up, ping.send, ping.port.
void add_ping_module(ApiBuilder& api);
// snmp.getex, snmp.get_safe, snmp.get_bulk, snmp.get_bulk_v1, snmp.walkex,
// snmp.walk_safe, snmp.reset_userdb.
void add_snmp_module(ApiBuilder& api);
// wmi.exec, wmi.exec_native, wmi.buildwql.
void add_wmi_module(ApiBuilder& api);

}  // namespace va::script
