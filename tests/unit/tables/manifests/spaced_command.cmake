zelkora_shell_command(spaced_command NAME "two words" STACK 2048 POSITION 2)
