# bash completion for kestrel-obf; installed as
# share/bash-completion/completions/kestrel-obf.
_kestrel_obf()
{
    local cur prev words cword
    _init_completion 2>/dev/null || {
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD-1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    }
    local cmd="" sub="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
        -*) ;;
        *)
            if [[ -z $cmd ]]; then
                cmd=${words[i]}
            elif [[ $cmd == seed && -z $sub ]]; then
                sub=${words[i]}
            fi
            ;;
        esac
    done
    case $prev in
    --seed-file | --plan | --rules | --agent | -o | --output)
        COMPREPLY=($(compgen -f -- "$cur"))
        return
        ;;
    --rule-set)
        COMPREPLY=($(compgen -W "builtin-2 builtin-1" -- "$cur"))
        return
        ;;
    -j | --jobs | --max-memory | --min-coverage | --dies)
        return
        ;;
    esac
    local opts
    case $cmd in
    "")
        COMPREPLY=($(compgen -W "plan obfuscate restore verify seed --help --version" -- "$cur"))
        return
        ;;
    plan) opts="-o --output --rules --rule-set --json --check --min-coverage -q --quiet --help" ;;
    obfuscate | restore)
        opts="--seed-file --agent --plan --dry-run -j --jobs --max-memory --json --json-progress -q --quiet --help"
        ;;
    verify) opts="--seed-file --agent --plan --obfuscated-only -j --jobs --max-memory --json --json-progress -q --quiet --help" ;;
    seed)
        case $sub in
        "") COMPREPLY=($(compgen -W "new register delete --help" -- "$cur")); return ;;
        new) opts="-o --output --help" ;;
        register) opts="--agent --seed-file --dies --help" ;;
        delete) opts="--agent --dies --help" ;;
        esac
        ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -o filenames -F _kestrel_obf kestrel-obf
