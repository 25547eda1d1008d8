#!/usr/bin/env bash
# Writes the config.xml of a gateway that logs in to the simulated broker
# (the demo's account, its password in the remembered form) and serves on
# 127.0.0.1:11111/11112.
#
#   demo-config.sh FILE PLATFORM PASSWORD_FILE LOG_PATH [LOG_LEVEL]
#
# PLATFORM is host:port of the simulated platform, PASSWORD_FILE what the
# simulated broker's --write_password wrote. Used by scripts/run.sh and
# bench/run.sh; the file is readable by its owner only.
set -euo pipefail
file=$1 platform=$2 password_file=$3 log_path=$4 level=${5:-}
password="$(cat "$password_file")"
level_line=""
[ -n "$level" ] && level_line="    <logLevel>$level</logLevel>"
umask 077
cat >"$file" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<!--Demo configuration: the simulated broker on 127.0.0.1 (written by scripts/demo-config.sh)-->
<qv_gateway>
    <domain>https://$platform</domain>
    <platPubKeyPath>keys/plat_pub.pem</platPubKeyPath>
    <privateKeyPath>keys/dev_priv.pem</privateKeyPath>
    <caFile>ca.pem</caFile>
    <mobile>13800000000</mobile>
    <countryCode>CHN</countryCode>
    <rememberPassword>1</rememberPassword>
    <rememberPasswordCache>$password</rememberPasswordCache>
    <listenIp>127.0.0.1</listenIp>
    <listenHttpPort>11111</listenHttpPort>
    <listenTcpPort>11112</listenTcpPort>
    <logPath>$log_path</logPath>
$level_line
</qv_gateway>
XML
# Without a level the line above is empty.
sed -i '/^$/d' "$file"
