zelkora_service(input_srv NAME "InputSrv" APPID "input" STACK 1024 POSITION 8)
zelkora_shell_command(input_cli_command NAME "input" STACK 2048 POSITION 8)
