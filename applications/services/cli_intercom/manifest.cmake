zelkora_service(cli_intercom_srv NAME "CliIntercomSrv" APPID "cli_intercom" STACK 2048 POSITION 0)
