zelkora_shell_command(bad_command NAME "bad" STACK 2048 POSITION 1 FLAGS Sleepy)
